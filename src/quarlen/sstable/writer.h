#pragma once
// Writes a sorted-string table: keys in strictly increasing byte order, each
// with a value of the table's flavour (none, or a byte range), in blocks of
// prefix-compressed keys.
//
// Table (version 3, offsets from the table's first byte, little-endian):
//   blocks | u32 0 (end marker) | index (2 or more blocks only)
//   | u64 FST length | u64 index offset | u64 number of terms | u32 3
// An empty table is 32 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"
#include "quarlen/sstable/block.h"

namespace zelkor::quarlen::sstable {

inline constexpr uint32_t kSSTableVersion = 3;

class Writer {
 public:
  // A table whose keys carry no value (dictionaries) or a byte range (column
  // directories), written to `sink`, which must outlive the writer. Offsets
  // count from the first byte this writer writes.
  static Writer void_table(Write& sink) { return Writer(ValueKind::Void, sink); }
  static Writer range_table(Write& sink) { return Writer(ValueKind::Range, sink); }

  Writer(Writer&&) = default;

  // Keys must be strictly increasing; a key that is not is refused with
  // InvalidInput "Keys should be increasing. ({:?} > {:?})" (or, at the start
  // of a block, "assertion failed: &left[..] < right"), and the writer is
  // left unchanged. Ranges must follow each other without gaps. An error of
  // the sink is returned unchanged; the writer is then to be abandoned.
  [[nodiscard]] IoResult<void> insert(std::string_view key);
  [[nodiscard]] IoResult<void> insert(std::string_view key, ByteRange range);
  // Writes the last block, the end marker, the index and the footer, then
  // flushes the sink.
  [[nodiscard]] IoResult<void> finish() &&;

  uint64_t num_terms() const { return num_terms_; }

 private:
  // The block writer's output: a byte count over an 8192-byte buffer in
  // front of the sink.
  class Output final : public Write {
   public:
    explicit Output(Write& sink) : sink_(&sink) { buf_.reserve(kCapacity); }
    IoResult<size_t> write(std::span<const uint8_t> b) override {
      ZK_CHECK(write_all(b));
      return b.size();
    }
    IoResult<void> write_all(std::span<const uint8_t> b) override;
    IoResult<void> flush() override;
    uint64_t written() const { return written_; }

   private:
    static constexpr size_t kCapacity = 8192;
    Write* sink_;
    std::vector<uint8_t> buf_;
    uint64_t written_ = 0;
  };

  Writer(ValueKind kind, Write& sink) : kind_(kind), output_(sink) {
    prev_key_.reserve(50);
    keys_.reserve(8000);
  }
  IoResult<void> insert_with(std::string_view key, std::optional<ByteRange> range);
  IoResult<std::optional<ByteRange>> flush_block();
  IoResult<void> close_block();

  ValueKind kind_;
  std::string prev_key_;
  std::vector<BlockMeta> metas_;
  std::vector<uint8_t> keys_;
  std::vector<uint64_t> boundaries_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> compressed_;
  Output output_;
  uint64_t num_terms_ = 0;
  uint64_t block_first_ordinal_ = 0;
};

// A table written into memory.
IoResult<std::vector<uint8_t>> build_void_table(const std::vector<std::string>& keys);

}  // namespace zelkor::quarlen::sstable
