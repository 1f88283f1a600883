#pragma once
// How the maintainer cuts a batch of changes into pieces, each applied to
// every index and recorded before the next: the pieces cover the batch in
// order, each holds at least one change, and each ends once its changes
// carry a piece's work or number kMaintainerPieceChanges (PieceMeter), or
// at the batch's end.

#include <cstddef>
#include <functional>

#include "index/index_maintainer.h"
#include "model/error.h"

namespace zelkor::index {

// What one change gives the indexes to do: text for the text index, an
// embedding for the vector index or not.
struct ChangeWork {
  size_t text_bytes = 0;
  bool embedding = false;
};

// The end (one past the last change) of the piece that starts at change
// `at` of a batch of `count`. `measure(i)` is called once for each change
// the piece takes, in order from `at`, and gives its work; its first error
// ends the cut and is returned. `at` itself when `at` >= `count`.
model::Result<size_t> piece_end(size_t at, size_t count,
                                const std::function<model::Result<ChangeWork>(size_t)>& measure);

}  // namespace zelkor::index
