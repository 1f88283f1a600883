#pragma once
// The documents of a fast-field column whose value lies in an inclusive
// range, read window by window: a window starts at 128 documents and
// doubles at every fetch that does not reach the column's end, up to
// 100,000, so a doc set that is only sought a few times (inside an
// intersection) decodes little of the column while a full scan soon reads
// large windows. A seek 128 or more documents beyond the previous one
// starts small windows again at its target, skipping what lies between.
//
// A window is read lazily, in pieces that stop after a number of matches
// which doubles at each piece cut short: a reader that wants the first few
// matches (a top-k collection of constant scores) reads little of a wide
// window, one that takes every match soon reads big pieces. Windows that
// the column's own bounds rule out (reading no value) move on without a
// read. The windows and what is handed out are the same as reading each
// window whole.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/columnar/column.h"
#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

inline constexpr uint32_t kRangeFetchWindowMin = 128;
inline constexpr uint32_t kRangeFetchWindowMax = 100'000;
// The matches the first piece of a read stops after, and the most a piece
// stops after.
inline constexpr size_t kRangeFirstPieceHits = 32;
inline constexpr size_t kRangeMaxPieceHits = size_t{1} << 20;

// T is uint64_t (numbers, dates, term ordinals in their stored order) or
// Ipv6Addr.
template <class T>
class RangeDocSet final : public DocSet {
 public:
  // Stands on the first matching document. A range outside the column's
  // smallest and largest value is exhausted at once, without a read.
  RangeDocSet(columnar::ValueRange<T> wanted, columnar::Column<T> column)
      : column_(std::move(column)), wanted_(wanted), num_docs_(column_.num_docs()) {
    // Room for a first piece: the hits it stops after and a quarter block
    // of a column's scan.
    block_docs_.reserve(4 * kRangeFirstPieceHits + 128);
    if (wanted_.start > column_.values->max_value() || wanted_.end < column_.values->min_value()) {
      fetch_from_ = TERMINATED;
      return;
    }
    fetch_block();
  }

  DocId doc() const override { return cursor_ < block_docs_.size() ? block_docs_[cursor_] : TERMINATED; }

  DocId advance() override {
    if (cursor_ < block_docs_.size()) ++cursor_;
    if (cursor_ >= block_docs_.size()) fetch_block();
    return doc();
  }

  DocId seek(DocId target) override {
    if (!last_seek_target_ || target < *last_seek_target_ || target - *last_seek_target_ >= kRangeFetchWindowMin) {
      fetch_window_ = kRangeFetchWindowMin;
      piece_hits_ = kRangeFirstPieceHits;
    }
    // The documents between the loaded ones and the target are never read.
    if (fetch_from_ < target) fetch_from_ = target;
    if (unread_from_ < target) unread_from_ = target;
    for (;;) {
      while (cursor_ < block_docs_.size() && block_docs_[cursor_] < target) ++cursor_;
      if (cursor_ < block_docs_.size()) break;
      fetch_block();
      if (cursor_ >= block_docs_.size()) break;
    }
    last_seek_target_ = target;
    return doc();
  }

  SeekProbe seek_danger(DocId target) override {
    if (target >= TERMINATED) return SeekProbe::Beyond(target);
    const DocId cur = doc();
    if (cur >= target) return cur == target ? SeekProbe::Found() : SeekProbe::Beyond(cur);
    const DocId reached = seek(target);
    return reached == target ? SeekProbe::Found() : SeekProbe::Beyond(reached);
  }

  size_t fill_buffer(DocBuffer& buffer) override {
    size_t n = 0;
    while (n < DOC_BUFFER_LEN) {
      if (cursor_ >= block_docs_.size()) {
        fetch_block();
        if (cursor_ >= block_docs_.size()) break;
      }
      const size_t take = std::min(DOC_BUFFER_LEN - n, block_docs_.size() - cursor_);
      std::copy_n(block_docs_.begin() + static_cast<std::ptrdiff_t>(cursor_), take, buffer.begin() + n);
      cursor_ += take;
      n += take;
    }
    // Stand on the first document not written.
    if (cursor_ >= block_docs_.size()) fetch_block();
    return n;
  }

  // Counts what each window loads instead of stepping through it; a column
  // whose documents hold at most one value counts its remaining documents
  // at once, without listing them.
  uint32_t count_including_deleted() override {
    uint32_t n = 0;
    while (cursor_ < block_docs_.size()) {
      n += static_cast<uint32_t>(block_docs_.size() - cursor_);
      cursor_ = block_docs_.size();
      // What is not read yet: the rest of the window, then the windows after.
      const DocId rest_from = unread_from_ < unread_end_ ? unread_from_ : fetch_from_;
      if (rest_from < num_docs_) {
        const columnar::U32Range rest{rest_from, num_docs_};
        if (const auto counted = column_.count_docids_for_value_range(wanted_, rest)) {
          unread_from_ = unread_end_;
          fetch_from_ = num_docs_;
          return n + *counted;
        }
      }
      fetch_block();
    }
    return n;
  }

  uint32_t size_hint() const override { return num_docs_ / 10; }
  uint64_t cost() const override { return static_cast<uint64_t>(static_cast<double>(num_docs_) * 0.8); }

  // For tests: the next fetch's start and size.
  DocId fetch_from() const { return fetch_from_; }
  uint32_t fetch_window() const { return fetch_window_; }

 private:
  // Reads on until a match is loaded, unless loaded documents remain or the
  // column is read to its end: the next piece of the window, or the next
  // window.
  void fetch_block() {
    if (cursor_ < block_docs_.size()) return;
    for (;;) {
      if (unread_from_ < unread_end_) {
        read_piece();
        if (cursor_ < block_docs_.size()) return;
        continue;
      }
      if (fetch_from_ >= num_docs_) return;
      // Windows before the first document the column cannot rule out (from
      // its bounds, reading no value) would read nothing: they move the
      // windows on without a read.
      if (candidate_ <= fetch_from_) {
        candidate_ = column_.first_docid_that_may_match(wanted_, columnar::U32Range{fetch_from_, num_docs_});
      }
      while (uint64_t{fetch_from_} + fetch_window_ <= candidate_ && uint64_t{fetch_from_} + fetch_window_ < num_docs_) {
        fetch_from_ += fetch_window_;
        fetch_window_ = std::min(2 * fetch_window_, kRangeFetchWindowMax);
      }
      const uint64_t window_end = uint64_t{fetch_from_} + fetch_window_;
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(window_end, num_docs_));
      unread_from_ = std::max(fetch_from_, std::min(candidate_, end));
      unread_end_ = end;
      fetch_from_ = end;
      if (window_end < num_docs_) fetch_window_ = std::min(2 * fetch_window_, kRangeFetchWindowMax);
    }
  }

  void read_piece() {
    const std::optional<DocId> last = block_docs_.empty() ? std::nullopt : std::optional(block_docs_.back());
    cursor_ = 0;
    unread_from_ = column_.get_docids_for_value_range_until(wanted_, columnar::U32Range{unread_from_, unread_end_},
                                                            piece_hits_, block_docs_);
    // A piece cut short asks for more next time; one that read to the
    // window's end does not.
    if (unread_from_ < unread_end_) piece_hits_ = std::min(2 * piece_hits_, kRangeMaxPieceHits);
    // A document of a multivalued column is handed out once, even when its
    // values fall into two pieces.
    if (last) {
      while (cursor_ < block_docs_.size() && block_docs_[cursor_] == *last) ++cursor_;
    }
  }

  columnar::Column<T> column_;
  columnar::ValueRange<T> wanted_;
  uint32_t num_docs_;
  std::vector<DocId> block_docs_;
  size_t cursor_ = 0;
  std::optional<DocId> last_seek_target_;
  DocId fetch_from_ = 0;  // where the next window starts
  uint32_t fetch_window_ = kRangeFetchWindowMin;
  // The part of the current window not read yet.
  DocId unread_from_ = 0;
  DocId unread_end_ = 0;
  size_t piece_hits_ = kRangeFirstPieceHits;
  // No document before it can match: ruled out by the column's bounds.
  DocId candidate_ = 0;
};

}  // namespace zelkor::quarlen::query
