#pragma once
// The read side of a sorted-string table: point lookups from keys to term
// ordinals, key bounds to ordinal bounds, and range streams of keys with
// their values and ordinals. Immutable once opened; any number of threads
// may look up at once. A Streamer belongs to one thread.
//
// Footer (the last 20 bytes): u64 index offset | u64 number of terms |
// u32 version (2 or 3). Blocks and the end marker lie before the index
// offset, the index region between it and the footer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarlen/common/file_slice.h"
#include "quarlen/common/io_error.h"
#include "quarlen/sstable/block.h"
#include "quarlen/sstable/sstable_index.h"

namespace zelkor::quarlen::sstable {

struct TermOrdLookup {
  enum class Kind : uint8_t { Found, Successor };
  Kind kind;
  uint64_t ordinal;
  static TermOrdLookup found(uint64_t o) { return {Kind::Found, o}; }
  static TermOrdLookup successor(uint64_t o) { return {Kind::Successor, o}; }
  bool operator==(const TermOrdLookup&) const = default;
};

// A bound on keys or on ordinals.
template <class T>
struct BoundOf {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  T value{};
  static BoundOf included(T v) { return {Kind::Included, std::move(v)}; }
  static BoundOf excluded(T v) { return {Kind::Excluded, std::move(v)}; }
  static BoundOf unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  bool operator==(const BoundOf&) const = default;
};
using KeyBound = BoundOf<std::string>;
using OrdBound = BoundOf<uint64_t>;

class Streamer;

class Dictionary {
 public:
  // Opens the table in `slice` whose values are of flavour `kind`. A slice
  // shorter than the footer, an index offset past the footer or a damaged
  // index is InvalidData ("SSTable corruption"); a version other than 2 or 3
  // is kind Other "Unsupported sstable version, expected one of [2, 3],
  // found {}". I/O errors of the slice's handle are returned unchanged.
  static IoResult<std::shared_ptr<const Dictionary>> open(FileSlice slice, ValueKind kind);

  uint64_t num_terms() const { return num_terms_; }
  ValueKind value_kind() const { return kind_; }
  const SSTableIndex& index() const { return index_; }
  // Bytes of the blocks and the end marker.
  size_t data_len() const { return data_.len(); }

  // Found(ordinal) for a stored key, else Successor(ordinal of the first key
  // above it). Above every key: Successor(2^64 - 1) when the table has an
  // index, Successor(number of terms) when it has one block or none.
  IoResult<TermOrdLookup> term_ord_or_next(std::string_view key) const;
  IoResult<std::pair<OrdBound, OrdBound>> term_bounds_to_ord(const KeyBound& lower, const KeyBound& upper) const;

  // Bytes a..b of the blocks; a range outside them, or running backwards,
  // is InvalidData.
  IoResult<SharedBytes> read_block_bytes(ByteRange range) const;

 private:
  Dictionary(FileSlice data, SSTableIndex index, uint64_t num_terms, ValueKind kind)
      : data_(std::move(data)), index_(std::move(index)), num_terms_(num_terms), kind_(kind) {}

  FileSlice data_;
  SSTableIndex index_;
  uint64_t num_terms_;
  ValueKind kind_;
};

class StreamerBuilder {
 public:
  explicit StreamerBuilder(std::shared_ptr<const Dictionary> dict) : dict_(std::move(dict)) {}
  StreamerBuilder& ge(std::string_view k) { return set(lower_, KeyBound::included(std::string(k))); }
  StreamerBuilder& gt(std::string_view k) { return set(lower_, KeyBound::excluded(std::string(k))); }
  StreamerBuilder& le(std::string_view k) { return set(upper_, KeyBound::included(std::string(k))); }
  StreamerBuilder& lt(std::string_view k) { return set(upper_, KeyBound::excluded(std::string(k))); }
  StreamerBuilder& lower(KeyBound b) { return set(lower_, std::move(b)); }
  StreamerBuilder& upper(KeyBound b) { return set(upper_, std::move(b)); }
  // Bounds the bytes read: the stream yields at least the first `n`
  // qualifying keys (all of them when fewer exist) and may yield more.
  StreamerBuilder& limit(uint64_t n) {
    limit_ = n;
    return *this;
  }
  // Reads the byte range of the blocks the bounds select, with one read.
  // Bounds in the wrong order give an empty stream.
  IoResult<Streamer> into_stream() const;

 private:
  StreamerBuilder& set(KeyBound& b, KeyBound v) {
    b = std::move(v);
    return *this;
  }
  std::shared_ptr<const Dictionary> dict_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> limit_;
};

// A forward pass over keys. `advance` returns false at the end of the keys
// within the bounds and also when a block fails to read or decode: the
// error is kept, and every caller checks `status()` after its loop.
class Streamer {
 public:
  bool advance();
  std::string_view key() const { return key_; }
  uint64_t term_ord() const { return next_ord_ == 0 ? 0 : next_ord_ - 1; }
  // The current key's byte range (range tables only).
  const ByteRange& range_value() const { return reader_.range_value(); }
  // Success, or the error that ended the stream.
  IoResult<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  friend class StreamerBuilder;
  Streamer(SharedBytes bytes, ValueKind kind, uint64_t first_ord, KeyBound lower, KeyBound upper)
      : reader_(std::move(bytes), kind), next_ord_(first_ord), lower_(std::move(lower)), upper_(std::move(upper)) {}

  DeltaReader reader_;
  std::string key_;
  uint64_t next_ord_;  // ordinal of the next key read
  KeyBound lower_;
  KeyBound upper_;
  std::optional<IoError> error_;
  bool done_ = false;
};

}  // namespace zelkor::quarlen::sstable
