/*
 * Both entry points run one loop over a DeleteCursor that clears bits in an alive set; they differ
 * in where that set starts and where it ends up. For a segment just built, the set starts full,
 * each document's opstamp is compared, and the set is returned. For an older segment, it starts
 * from the entry's in-memory set or full, is merged with the delete file's set, and goes to a new
 * file if the deleted count grew. The cursor is moved in place, so a later call goes on where this
 * one stopped.
 */
#include "quarlen/indexer/deletes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "quarlen/query/weight.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::indexer {
namespace {

// Ends the process instead of returning an error, so no caller goes on with a set built from
// mismatched documents.
[[noreturn]] void broken_invariant(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Clears in `alive` the documents that the operations up to `limit` delete,
// advancing the cursor past each one applied. With `doc_opstamps`, a
// document added at or after an operation's opstamp survives it. REQUIRES:
// `alive` covers the reader's documents.
Result<void> compute_deleted_bitset(BitSet& alive, const reader::SegmentReader& segment_reader,
                                    DeleteCursor& cursor, std::optional<std::span<const Opstamp>> doc_opstamps,
                                    Opstamp limit) {
  while (const DeleteOperation* op = cursor.get()) {
    // Stopping at the first larger opstamp relies on opstamps rising along the log; that operation
    // stays at the cursor for a later call.
    if (op->opstamp > limit) break;
    const Opstamp delete_opstamp = op->opstamp;
    ZK_CHECK(op->target->for_each_no_score(segment_reader, [&](std::span<const DocId> docs) {
      for (DocId doc : docs) {
        if (doc_opstamps) {
          if (doc >= doc_opstamps->size()) broken_invariant("a matched document has no opstamp");
          // With document opstamps 3 and 7, a matching delete at 5 clears the first document and
          // keeps the second, since 7 >= 5.
          if ((*doc_opstamps)[doc] >= delete_opstamp) continue;  // added after the delete
        }
        alive.remove(doc);
      }
    }));
    cursor.advance();
  }
  return {};
}

Result<void> check_covers(const std::string& what, uint32_t max_value, const Segment& segment) {
  if (max_value == segment.meta().max_doc()) return {};
  return std::unexpected(QuarlenError::data_corruption(
      fmt::format("{} of segment {} covers {} documents, the segment holds {}", what, segment.id().uuid_string(),
                  max_value, segment.meta().max_doc())));
}

}  // namespace

Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr) return std::nullopt;
  // max_element on an empty span returns its end, which must not be dereferenced below.
  if (doc_opstamps.empty()) broken_invariant("a new segment without documents");
  const Opstamp limit = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  const reader::SegmentReader segment_reader = ZK_TRY(reader::SegmentReader::open(segment));
  BitSet alive = BitSet::with_max_value_and_full(segment_reader.max_doc());
  ZK_CHECK(compute_deleted_bitset(alive, segment_reader, cursor, doc_opstamps, limit));
  if (alive.len() == segment_reader.max_doc()) return std::nullopt;
  return alive;
}

Result<const reader::SegmentReader*> OpenedSegments::open(const Segment& segment) {
  const auto it = readers_.find(segment.id());
  if (it != readers_.end() && it->second.opened_over(segment.meta())) return &it->second;
  reader::SegmentReader opened = ZK_TRY(reader::SegmentReader::open(segment));
  // Opening comes first, so a failure keeps the old reader. Assigning in place means an earlier
  // pointer for this segment now sees the new reader; pointers to other segments' readers stay
  // valid, as map nodes do not move.
  return &readers_.insert_or_assign(segment.id(), std::move(opened)).first->second;
}

void OpenedSegments::keep_only(const std::set<SegmentId>& ids) {
  std::erase_if(readers_, [&](const auto& item) { return !ids.contains(item.first); });
}

Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target, OpenedSegments* opened) {
  if (segment.meta().delete_opstamp() == target) return {};
  // An in-memory set may hold deletes that no file records yet, so its presence alone is reason to
  // go on.
  if (!entry.alive_bitset() && entry.delete_cursor().get() == nullptr) return {};
  std::optional<reader::SegmentReader> own;
  const reader::SegmentReader* reader = nullptr;
  if (opened != nullptr) {
    reader = ZK_TRY(opened->open(segment));
  } else {
    reader = &own.emplace(ZK_TRY(reader::SegmentReader::open(segment)));
  }
  const reader::SegmentReader& segment_reader = *reader;
  const uint32_t max_doc = segment_reader.max_doc();
  // Word-wise work over sets of different lengths would run past one.
  if (entry.alive_bitset()) ZK_CHECK(check_covers("the in-memory alive set", entry.alive_bitset()->max_value(), segment));
  BitSet alive = entry.alive_bitset() ? *entry.alive_bitset() : BitSet::with_max_value_and_full(max_doc);
  const uint32_t deleted_before = segment.meta().num_deleted_docs();
  ZK_CHECK(compute_deleted_bitset(alive, segment_reader, entry.delete_cursor(), std::nullopt, target));
  if (const auto& on_disk = segment_reader.alive_bitset()) {
    ZK_CHECK(check_covers("the delete file", on_disk->max_value(), segment));
    // A document stays live only if both sets keep it.
    alive.intersect_update(on_disk->bitset());
  }
  const uint32_t deleted = max_doc - alive.len();
  // With 10 documents and 1 recorded as deleted, 8 left alive gives 2 > 1 and a new file; 9 left
  // gives 1 and none.
  if (deleted > deleted_before) {
    // The new meta must exist before the file, because its delete opstamp names the file. The
    // entry takes that meta only after the write succeeds, so it does not point to a file that
    // failed.
    const Segment updated = segment.index().segment(segment.meta().with_delete_meta(deleted, target));
    ZK_CHECK(write_delete_file(updated, alive));
    entry.set_meta(updated.meta());
    return {};
  }
  entry.set_meta(segment.meta());
  return {};
}

Result<void> write_delete_file(const Segment& segment, const BitSet& alive) {
  WritePtr writer = ZK_TRY(segment.open_write(SegmentComponent::Delete));
  ZK_CHECK(alive.serialize(*writer));
  ZK_CHECK(writer->flush());
  ZK_CHECK(writer->terminate_ref());
  return {};
}

}  // namespace zelkor::quarlen::indexer
