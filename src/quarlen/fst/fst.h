#pragma once
// An opened FST: the map from keys to u64 outputs over bytes shared by
// reference counting. Immutable; any number of threads may look up and
// stream at once.
//
// Opening checks three numbers only (length, version, root address), so
// every read afterwards is checked: a node that would lead outside the
// bytes is a Format error, never a read out of bounds.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarlen/common/shared_bytes.h"
#include "quarlen/fst/error.h"
#include "quarlen/fst/node.h"

namespace zelkor::quarlen::fst {

class StreamBuilder;

struct FstMeta {
  uint64_t version = 0;
  uint64_t root_addr = 0;
  uint64_t ty = 0;
  uint64_t len = 0;  // number of keys (the footer's word; trusted only as a bound)

  // The empty key's output, none when it is absent.
  [[nodiscard]] RawResult<std::optional<Output>> empty_final_output(std::span<const uint8_t> data) const;
};

class Fst {
 public:
  // Under 32 bytes: Format; a version other than 1 or 2: Version (expected
  // 2); root address 0 only for exactly 32 bytes (the empty key alone).
  [[nodiscard]] static RawResult<Fst> open(SharedBytes bytes);

  const FstMeta& meta() const { return meta_; }
  std::span<const uint8_t> as_bytes() const { return bytes_.as_span(); }
  const SharedBytes& shared_bytes() const { return bytes_; }
  uint64_t len() const { return meta_.len; }

  // The key's output, none when absent.
  [[nodiscard]] RawResult<std::optional<Output>> get(std::string_view key) const;
  // A stream over every key; narrow it with ge/gt/le/lt.
  StreamBuilder range() const;

 private:
  Fst(FstMeta meta, SharedBytes bytes) : meta_(meta), bytes_(std::move(bytes)) {}

  FstMeta meta_;
  SharedBytes bytes_;
};

// The term dictionary and the block index hold the FST as a map.
using Map = Fst;

}  // namespace zelkor::quarlen::fst
