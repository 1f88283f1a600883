#pragma once
// The index layer as the kernel is handed it at open (`Kernel::open`):
// property indexes for the catalog's declarations, and the coordinator's
// listing and scoring of similarity candidates.

#include <memory>

#include "index_api/coordinator.h"

namespace zelkor::index {

// The one implementation; stateless, shared by every kernel.
std::shared_ptr<const IndexLayer> index_layer();

}  // namespace zelkor::index
