#pragma once
// What travels from the index writer to its indexing worker: batches of
// stamped documents. A batch keeps up to four operations in place and moves
// to the heap only beyond that, so the common batch of one costs no
// allocation of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <new>
#include <utility>
#include <vector>

#include "quarlen/document/compact_doc.h"
#include "quarlen/postings/postings_writer.h"

namespace zelkor::quarlen::indexer {

using Opstamp = uint64_t;

// The document's text values analysed by the writer, by the value's index
// in field_values(); an empty entry is analysed by the worker.
using AnalysedValues = std::vector<std::optional<postings::PendingTerms>>;

struct AddOperation {
  Opstamp opstamp = 0;
  CompactDoc document;
  std::shared_ptr<const AnalysedValues> analysed = nullptr;  // none: the worker analyses every value
};

class AddBatch {
 public:
  static constexpr size_t kInline = 4;

  AddBatch() = default;
  AddBatch(AddBatch&& other) noexcept { take(std::move(other)); }
  AddBatch& operator=(AddBatch&& other) noexcept {
    if (this != &other) {
      clear();
      take(std::move(other));
    }
    return *this;
  }
  AddBatch(const AddBatch&) = delete;
  AddBatch& operator=(const AddBatch&) = delete;
  ~AddBatch() { clear(); }

  void push_back(AddOperation op) {
    if (!spilled() && size_ == kInline) {
      // Move to the heap once, keeping order.
      std::vector<AddOperation> heap;
      heap.reserve(kInline * 2);
      for (AddOperation& o : *this) heap.push_back(std::move(o));
      clear();
      heap_ = std::move(heap);
      on_heap_ = true;
    }
    if (spilled()) {
      heap_.push_back(std::move(op));
    } else {
      new (slot(size_)) AddOperation(std::move(op));
      ++size_;
    }
  }

  bool spilled() const { return on_heap_; }
  size_t size() const { return spilled() ? heap_.size() : size_; }
  bool empty() const { return size() == 0; }
  AddOperation* begin() { return spilled() ? heap_.data() : slot(0); }
  AddOperation* end() { return begin() + size(); }
  const AddOperation* begin() const { return const_cast<AddBatch*>(this)->begin(); }
  const AddOperation* end() const { return begin() + size(); }
  const AddOperation& front() const { return *begin(); }

 private:
  AddOperation* slot(size_t i) { return std::launder(reinterpret_cast<AddOperation*>(inline_)) + i; }

  void clear() {
    for (size_t i = 0; i < size_; ++i) slot(i)->~AddOperation();
    size_ = 0;
    heap_.clear();
    on_heap_ = false;
  }
  // REQUIRES: this batch is empty.
  void take(AddBatch&& other) {
    if (other.spilled()) {
      heap_ = std::move(other.heap_);
      on_heap_ = true;
    } else {
      for (size_t i = 0; i < other.size_; ++i) new (slot(i)) AddOperation(std::move(*other.slot(i)));
      size_ = other.size_;
    }
    other.clear();
  }

  alignas(AddOperation) std::byte inline_[kInline * sizeof(AddOperation)];
  size_t size_ = 0;  // operations in inline_
  bool on_heap_ = false;
  std::vector<AddOperation> heap_;
};

}  // namespace zelkor::quarlen::indexer
