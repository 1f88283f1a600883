#pragma once
// Merges several streams: every distinct key once, ascending, with one
// (stream index, output) pair per stream that holds it. Pairs come in
// ascending output order (ties in no defined order); callers that need
// stream order sort by index.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/fst/stream.h"

namespace zelkor::quarlen::fst {

struct IndexedValue {
  size_t index;  // position of the stream in the union's inputs
  Output value;
  bool operator==(const IndexedValue&) const = default;
};

// One stream's current item.
struct Slot {
  size_t idx;
  std::string input;  // a copy of the key
  Output output;
};

// A min-heap of slots ordered by (key, output).
class StreamHeap {
 public:
  // Refills a slot for every stream, in order; the first error is kept and
  // reported by the first `pop`.
  explicit StreamHeap(std::vector<std::unique_ptr<Streamer>> streams);

  // The smallest slot, or none when every stream is over.
  [[nodiscard]] RawResult<std::optional<Slot>> pop();
  // Advances the slot's stream and puts the slot back (or drops it at the
  // stream's end).
  [[nodiscard]] RawResult<void> refill(Slot slot);
  // The smallest slot's key when it equals `key`.
  bool peek_is(std::string_view key) const { return !heap_.empty() && heap_.front().input == key; }

 private:
  static bool greater(const Slot& a, const Slot& b) {
    const int c = a.input.compare(b.input);
    return c > 0 || (c == 0 && a.output > b.output);
  }

  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> heap_;
  std::optional<RawError> error_;
};

class Union final {
 public:
  explicit Union(std::vector<std::unique_ptr<Streamer>> streams) : heap_(std::move(streams)) {}

  struct Item {
    std::string_view key;                // valid until the next call
    std::span<const IndexedValue> outs;  // likewise
  };
  // The next key with its pairs; none once every stream is over. After an
  // error the union yields nothing more.
  [[nodiscard]] RawResult<std::optional<Item>> next();

 private:
  StreamHeap heap_;
  std::vector<IndexedValue> outs_;
  std::optional<Slot> cur_slot_;
  bool failed_ = false;
};

}  // namespace zelkor::quarlen::fst
