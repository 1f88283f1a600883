#pragma once
// Reads for a search that ranks through the text index and tests each hit
// itself (the query language's BM25 step): the index held at one journal
// head, its ranking at that head in the order the kernel's text-only search
// reads it, and one object tested as a type scan tests each version it
// visits, on a partial read.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index_api/index.h"
#include "index_api/index_guard.h"
#include "kernel/index_hold.h"
#include "kernel/kernel.h"
#include "kernel/search_moment.h"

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
// `type_name` whose version at the walk's journal head has a text that
// shares a token with the walk's text (model::tokenize of both).
struct HitCover {
  std::string_view type_name;
  // Set by the walk: its journal head, where its scan hands out every
  // holder of the text's tokens; none where that cannot be shown. Every
  // commit moves the journal head, so what is read afterwards is covered
  // as long as the head still equals this.
  std::optional<uint64_t> head;
};

// The text index held still at one journal head, for a statement that
// ranks through it and reads the objects it ranks as they stood there.
// Taken as a similarity search takes its moment (IndexHold): the
// maintainer's guard first (shared), then the head, so the index holds no
// commit after the head and every commit up to the head is in the store.
// Holds the guard and the coordinator slot's read lock until it goes: the
// holder must not run a similarity search meanwhile (neither lock is
// recursive). Move-only.
class HeldTextIndex {
 public:
  enum class Refusal : uint8_t {
    // No maintainer with a text index is attached, or it failed.
    Absent,
    // The index may hold part of a piece, or trails the head by more
    // commits than are worth reading (kCarriedCommitsMost).
    Behind,
  };
  // Runs the tuning's after_stamp hook with the head's commit stamp once it
  // has taken it. Store errors are returned.
  static Result<std::expected<HeldTextIndex, Refusal>> take(const Kernel& kernel);

  // The journal head (0 with an empty journal) and its commit stamp.
  uint64_t seq() const { return seq_; }
  uint64_t stamp() const { return hold_.stamp(); }
  // The objects written after what the index holds whole, up to the head,
  // ascending: the only ones whose entries may not be their versions at
  // the head.
  std::span<const KOID> written() const { return written_; }

  // Hands `visit` the ranking of find_similar's text-only search at the
  // head, best first (score descending, KOID ascending among equal scores),
  // until it answers false (Stopped) or none is left (Exhausted): each
  // object's BM25 score from the index, but for the objects written() whose
  // score is that of their version at the head computed from the object
  // itself (model::jaccard of the tokens of the text and of model::ko_text),
  // as where no index answers. Only positive scores are handed out; a
  // catalog object, which the index never holds, is never handed out.
  // Unavailable, before or during the walk, where the index cannot hand
  // hits out one at a time or hands out a hit that is not positive and
  // finite, out of order or of a KOID met before. Errors of `visit` are
  // returned. With `cover`, also tells what the hits cover.
  Result<HitWalk> walk(const std::string& text, const HitVisit& visit, HitCover* cover = nullptr) const;

 private:
  HeldTextIndex() = default;

  const Kernel* kernel_ = nullptr;
  std::shared_lock<std::shared_mutex> slot_;
  std::shared_ptr<index::IndexMaintainerApi> maintainer_;
  IndexHold hold_;  // released before maintainer_ goes
  std::shared_ptr<index::TextIndex> text_;
  uint64_t seq_ = 0;
  std::vector<KOID> written_;
};

}  // namespace zelkor::kernel
