#pragma once
// The reference for RangeDocSet: the same windows (128 doubling to 100,000,
// reset by a far seek), each read whole when it is fetched. Tests compare
// the lazy doc set with it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/columnar/column.h"
#include "quarlen/query/doc_set.h"
#include "quarlen/query/range_doc_set.h"

namespace zelkor::quarlen::query::reference {

template <class T>
class LiteralRangeDocSet final : public DocSet {
 public:
  // Stands on the first matching document. A range outside the column's
  // smallest and largest value is exhausted at once, without a read.
  LiteralRangeDocSet(columnar::ValueRange<T> wanted, columnar::Column<T> column)
      : column_(std::move(column)), wanted_(wanted), num_docs_(column_.num_docs()) {
    block_docs_.reserve(32);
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
    }
    // The documents between the loaded ones and the target are never read.
    if (fetch_from_ < target) fetch_from_ = target;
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
      if (fetch_from_ < num_docs_) {
        const columnar::U32Range rest{fetch_from_, num_docs_};
        if (const auto counted = column_.count_docids_for_value_range(wanted_, rest)) {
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
  // Loads the next window holding a match, unless loaded documents remain
  // or the column is read to its end.
  void fetch_block() {
    if (fetch_from_ >= num_docs_ || cursor_ < block_docs_.size()) return;
    for (;;) {
      const uint64_t window_end = uint64_t{fetch_from_} + fetch_window_;
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(window_end, num_docs_));
      const std::optional<DocId> last = block_docs_.empty() ? std::nullopt : std::optional(block_docs_.back());
      cursor_ = 0;
      column_.get_docids_for_value_range(wanted_, columnar::U32Range{fetch_from_, end}, block_docs_);
      // A document of a multivalued column is handed out once, even when
      // its values fall into two fetches.
      if (last) {
        while (cursor_ < block_docs_.size() && block_docs_[cursor_] == *last) ++cursor_;
      }
      fetch_from_ = end;
      if (window_end >= num_docs_) return;
      fetch_window_ = std::min(2 * fetch_window_, kRangeFetchWindowMax);
      if (cursor_ < block_docs_.size()) return;
    }
  }

  columnar::Column<T> column_;
  columnar::ValueRange<T> wanted_;
  uint32_t num_docs_;
  std::vector<DocId> block_docs_;
  size_t cursor_ = 0;
  std::optional<DocId> last_seek_target_;
  DocId fetch_from_ = 0;
  uint32_t fetch_window_ = kRangeFetchWindowMin;
};

}  // namespace zelkor::quarlen::query::reference
