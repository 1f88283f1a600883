/*
 * Opens a columnar file from its end: the fixed-size footer gives the directory length, which
 * splits the rest into column data and directory. Lookups stream over directory entries, and
 * handle_of turns each into a handle after checking its type code and byte range. Columns are only
 * sliced here, not decoded.
 */
#include "quarlen/columnar/columnar_reader.h"

#include <fmt/format.h>

#include <cstring>

#include "quarlen/columnar/columnar_serializer.h"
#include "quarlen/sstable/key_text.h"

namespace zelkor::quarlen::columnar {
namespace {

std::unexpected<IoError> invalid_reader_data(std::string message) {
  return io_fail(IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

IoResult<std::shared_ptr<const ColumnarReader>> ColumnarReader::open(FileSlice file) {
  const size_t n = file.len();
  if (n < kFooterLen) return invalid_reader_data("columnar file shorter than its 20-byte footer");
  // Footer layout: directory length in bytes 0 to 7, row count in 8 to 11, version in 12 to 15,
  // magic in 16 to 19.
  const SharedBytes footer = ZK_TRY(file.read_bytes_slice({n - kFooterLen, n}));
  uint64_t dir_len;
  uint32_t num_rows, version;
  std::memcpy(&dir_len, footer.data(), 8);
  std::memcpy(&num_rows, footer.data() + 8, 4);
  std::memcpy(&version, footer.data() + 12, 4);
  if (std::memcmp(footer.data() + 16, kMagic.data(), 4) != 0 || (version != 1 && version != 2)) {
    return invalid_reader_data("Invalid data");
  }
  const size_t body = n - kFooterLen;
  // Without this check body - dir_len would wrap around, as both are unsigned.
  if (dir_len > body)
    return invalid_reader_data(fmt::format("column directory of {} bytes in a body of {}", dir_len, body));
  FileSlice data = ZK_TRY(file.sub_slice({0, body - dir_len}));
  FileSlice dir = ZK_TRY(file.sub_slice({body - dir_len, body}));
  auto directory = ZK_TRY(sstable::Dictionary::open(std::move(dir), sstable::ValueKind::Range));
  return std::shared_ptr<const ColumnarReader>(new ColumnarReader(std::move(directory), std::move(data), num_rows, version));
}

IoResult<DynamicColumnHandle> ColumnarReader::handle_of(std::string_view key, const ByteRange& range) const {
  if (key.empty()) return invalid_reader_data("Empty column name.");
  // The type code is the key's last byte; the empty check above must come first because back()
  // needs at least one byte.
  const uint8_t code = static_cast<uint8_t>(key.back());
  const auto type = column_type_from_code(code);
  if (!type) return invalid_reader_data(fmt::format("Unknown column code `{}`", code));
  if (range.start > range.end || range.end > data_.len()) {
    return invalid_reader_data(
        fmt::format("column range {}..{} outside the column data of {} bytes", range.start, range.end, data_.len()));
  }
  return DynamicColumnHandle{ZK_TRY(data_.sub_slice(range)), *type, version_};
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  // Keys are name, 0x00, type code, so the half-open range from name 00 to name 01 holds the
  // name's columns of every type. For "a" it takes 61 00 xx but not "ab", whose key starts 61 62.
  std::string lo(name), hi(name);
  lo.push_back('\0');
  hi.push_back('\1');
  auto stream = ZK_TRY(sstable::StreamerBuilder(directory_).ge(lo).lt(hi).into_stream());
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) handles.push_back(ZK_TRY(handle_of(stream.key(), stream.range_value())));
  // A damaged directory block ends the stream early: never a shorter list.
  ZK_CHECK(stream.status());
  return handles;
}

IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::all_columns() const {
  auto stream = ZK_TRY(sstable::StreamerBuilder(directory_).into_stream());
  std::vector<std::pair<std::string, DynamicColumnHandle>> columns;
  while (stream.advance()) {
    const std::string_view key = stream.key();
    auto handle = ZK_TRY(handle_of(key, stream.range_value()));
    // The separator and the code take two bytes, and size - 2 would wrap for a shorter key.
    // handle_of has already refused the empty key, so only a one-byte key fails here.
    if (key.size() < 2) return invalid_reader_data(fmt::format("column directory key of {} byte", key.size()));
    columns.emplace_back(sstable::lossy_utf8(key.substr(0, key.size() - 2)), std::move(handle));
  }
  ZK_CHECK(stream.status());
  return columns;
}

}  // namespace zelkor::quarlen::columnar
