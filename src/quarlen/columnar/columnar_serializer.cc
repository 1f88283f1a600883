/*
 * Streams column bytes straight to the output while the directory grows in memory, because a
 * column's range is known only once it ends. start_column builds the key and notes the start
 * offset, the sink's finalize inserts both, and the serializer's finalize appends directory and
 * footer. The key lives in one shared buffer, so a column must be finalized before the next one
 * starts.
 */
#include "quarlen/columnar/columnar_serializer.h"

#include <cstring>

namespace zelkor::quarlen::columnar {
namespace {

template <class T>
IoResult<void> write_le(Write& out, T v) {
  uint8_t buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  return out.write_all(buf);
}

}  // namespace

ColumnarSerializer::ColumnarSerializer(Write& output)
    : directory_bytes_(std::make_unique<BytesWriter>()),
      directory_(sstable::Writer::range_table(*directory_bytes_)),
      output_(&output) {}

ColumnSerializer ColumnarSerializer::start_column(std::string_view name, ColumnType type) {
  key_buffer_.assign(name);
  key_buffer_.push_back('\0');
  key_buffer_.push_back(static_cast<char>(to_code(type)));
  return ColumnSerializer(*this, output_.bytes_written());
}

IoResult<void> ColumnSerializer::finalize() && {
  const uint64_t end = columnar_->output_.bytes_written();
  ZK_CHECK(columnar_->directory_.insert(columnar_->key_buffer_, ByteRange{start_offset_, end}));
  columnar_->key_buffer_.clear();
  return {};
}

IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) && {
  // The table has to be finished before its bytes are taken, or the directory and its length would
  // be incomplete.
  ZK_CHECK(std::move(directory_).finish());
  const std::vector<uint8_t>& dir = directory_bytes_->bytes();
  ZK_CHECK(output_.write_all(dir));
  ZK_CHECK(write_le(output_, uint64_t{dir.size()}));
  ZK_CHECK(write_le(output_, num_rows));
  ZK_CHECK(write_le(output_, kFormatVersion));
  ZK_CHECK(output_.write_all(kMagic));
  return output_.flush();
}

}  // namespace zelkor::quarlen::columnar
