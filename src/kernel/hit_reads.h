#pragma once
// Reads for a search that ranks through the text index and tests each hit
// itself (the query language's BM25 step after a Filter): the index's hits
// in the order the kernel's text-only search reads them, and one object
// tested as a type scan tests each version it visits, on a partial read.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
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

// How a walk over the text index's hits ended.
enum class HitWalk : uint8_t { Stopped, Exhausted, Unavailable };
// Answers false to stop the walk.
using HitVisit = std::function<Result<bool>(const KOID& koid, float score)>;

// What a walk can show beyond its hits: that they hold every object of
// `type_name` whose current version's text shares a token with the walk's
// text (model::tokenize of both).
struct HitCover {
  std::string_view type_name;
  // Set by the walk: the journal head as it began, where the text index
  // had applied every commit up to it and its scan hands out every holder
  // of the text's tokens; none where that cannot be shown. Every commit
  // moves the journal head, so what is read afterwards is covered as long
  // as the head still equals this.
  std::optional<uint64_t> head;
};

// Hands `visit` the text index's hits for `text` best first (score
// descending, KOID ascending among equal scores) until it answers false
// (Stopped) or none is left (Exhausted): the order in which find_similar's
// text-only search reads them. Unavailable, before or during the walk,
// wherever that search would not answer from this order: no maintainer
// attached, its lag or its index failing, an index that cannot hand hits
// out one at a time, or a hit that is not positive and finite, out of
// order or of a KOID met before. Errors of `visit` are returned. With
// `cover`, also tells what the hits cover.
Result<HitWalk> walk_text_hits(const Kernel& kernel, const std::string& text, const HitVisit& visit,
                               HitCover* cover = nullptr);

}  // namespace zelkor::kernel
