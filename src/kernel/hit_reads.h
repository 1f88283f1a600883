#pragma once
// Reads of listed objects tested as a type scan tests each version it
// visits, on a partial read.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

namespace zelkor::kernel {

// The current version of each of `koids` (in their order) when the type
// index lists it under `type_name` and it passes what
// Kernel::scan_by_type_where tests of each version it visits (`read.take`
// aside), read as that scan reads it; none for the others. The rows of the
// batch are read in key order; with `type_listed` (the KOIDs come from the
// type's list) the type index is not asked again, and the heads the
// kernel's head cache holds are not read.
Result<std::vector<std::optional<model::KnowledgeObject>>> listed_where(const Kernel& kernel, const Subject& subject,
                                                                       std::string_view type_name,
                                                                       std::span<const KOID> koids,
                                                                       const Kernel::TypeScanRead& read,
                                                                       bool type_listed = false);

}  // namespace zelkor::kernel
