#pragma once
// Lays out one columnar file: the columns one after another from offset 0,
// then the column directory and the footer.
//
//   columns | directory (a range table: key name 00 type-code, value the
//   column's byte range) | u64 directory length | u32 row count |
//   u32 format version 2 | magic 02 71 77 42
//
// A file without columns is 52 bytes; only its row count varies.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quarlen/columnar/column_type.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"
#include "quarlen/sstable/writer.h"

namespace zelkor::quarlen::columnar {

inline constexpr uint32_t kFormatVersion = 2;
inline constexpr std::array<uint8_t, 4> kMagic = {0x02, 0x71, 0x77, 0x42};
inline constexpr size_t kFooterLen = 20;

class ColumnSerializer;

class ColumnarSerializer {
 public:
  // Writes to `output`, which must outlive the serializer.
  explicit ColumnarSerializer(Write& output);

  // Opens the column `name` of type `type` at the current offset. One
  // column at a time; names arrive in increasing (name, type) order.
  ColumnSerializer start_column(std::string_view name, ColumnType type);
  // Writes the directory and the footer and flushes the output.
  [[nodiscard]] IoResult<void> finalize(uint32_t num_rows) &&;

 private:
  friend class ColumnSerializer;
  std::unique_ptr<BytesWriter> directory_bytes_;
  sstable::Writer directory_;
  std::string key_buffer_;
  CountingWriter<Write*> output_;
};

// The byte sink of one column: every byte counts toward the file offset.
class ColumnSerializer final : public Write {
 public:
  IoResult<size_t> write(std::span<const uint8_t> buf) override { return columnar_->output_.write(buf); }
  IoResult<void> write_all(std::span<const uint8_t> buf) override { return columnar_->output_.write_all(buf); }
  IoResult<void> flush() override { return columnar_->output_.flush(); }
  // Records the column's key and byte range in the directory.
  [[nodiscard]] IoResult<void> finalize() &&;

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer& columnar, uint64_t start) : columnar_(&columnar), start_offset_(start) {}
  ColumnarSerializer* columnar_;
  uint64_t start_offset_;
};

}  // namespace zelkor::quarlen::columnar
