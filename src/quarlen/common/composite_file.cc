/*
 * Packs several streams into one file and finds them again through a table at its end. The writer
 * notes the byte count at which each stream starts and passes all data through one counting
 * writer; close() then appends the table and its length and terminates the underlying writer, so
 * it comes last. open() works backwards from that length to the table, checks the entries as it
 * reads them and turns their starts into ranges, from which open_read_with_idx cuts slices.
 */
#include "quarlen/common/composite_file.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "common/bytes.h"
#include "quarlen/common/binary.h"
#include "quarlen/common/vint.h"

namespace zelkor::quarlen {
namespace {
// The smallest entry: a 1-byte delta, a 4-byte field id, a 1-byte index.
constexpr uint64_t kMinEntryBytes = 6;
}  // namespace

CompositeWrite::CompositeWrite(std::unique_ptr<TerminatingWrite> writer) : write_(std::move(writer)) {}

CountingWriter<std::unique_ptr<TerminatingWrite>>& CompositeWrite::open_write_with_idx(uint32_t field, size_t idx) {
  const FileAddr addr{field, idx};
  assert(std::none_of(offsets_.begin(), offsets_.end(), [&](const auto& e) { return e.first == addr; }) &&
         "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  offsets_.emplace_back(addr, write_.bytes_written());
  // The streams share this writer, so one must be complete before the next is started, or its
  // bytes fall into the wrong range.
  return write_;
}

IoResult<void> CompositeWrite::close() {
  const uint64_t table_start = write_.bytes_written();
  std::vector<uint8_t> table;
  VInt{offsets_.size()}.serialize_into_vec(table);
  uint64_t prev = 0;
  for (const auto& [addr, offset] : offsets_) {
    // Starts 0, 100 and 250 are stored as 0, 100 and 150.
    VInt{offset - prev}.serialize_into_vec(table);
    std::string field;
    common::put_u32_le(field, addr.field);
    table.insert(table.end(), field.begin(), field.end());
    VInt{addr.idx}.serialize_into_vec(table);
    prev = offset;
  }
  ZK_CHECK(write_.write_all(table));
  std::string len;
  // Taken before the length itself is written, so its 4 bytes stay out of the count.
  common::put_u32_le(len, static_cast<uint32_t>(write_.bytes_written() - table_start));
  ZK_CHECK(write_.write_all(byte_span(len)));
  return write_.get_ref()->terminate_ref();
}

IoResult<CompositeFile> CompositeFile::open(const FileSlice& file) {
  const size_t len = file.len();
  if (len < 4) return unexpected_eof();
  SharedBytes tail = ZK_TRY(file.read_bytes_slice({len - 4, len}));
  if (tail.len() < 4) return unexpected_eof();
  const uint32_t table_len = common::get_u32_le(tail.as_string_view().data());
  if (table_len > len - 4) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("composite table of {} bytes does not fit a file of {} bytes",
                                                         table_len, len));
  }
  const size_t table_start = len - 4 - table_len;
  SharedBytes table = ZK_TRY(file.read_bytes_slice({table_start, len - 4}));
  common::ByteReader in(table.as_string_view());

  const uint64_t n = ZK_TRY(VInt::deserialize(in)).val;
  // Bounding n by the bytes left keeps a damaged count from driving reserve(): 20 bytes allow at
  // most 20 / 6 = 3 entries.
  if (n > in.remaining() / kMinEntryBytes) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("composite table claims {} entries in {} bytes", n, in.remaining()));
  }
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  entries.reserve(n);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t delta = ZK_TRY(VInt::deserialize(in)).val;
    // Deltas are unsigned, so offsets only decrease by wrapping around.
    if (delta > table_start - offset) {
      return io_fail(IoErrorKind::InvalidData, fmt::format("composite entry {} starts past the table at {}", i,
                                                           table_start));
    }
    // The check above keeps offset at or below table_start, so the next round's subtraction cannot
    // wrap.
    offset += delta;
    const uint32_t field = ZK_TRY(deserialize<uint32_t>(in));
    const uint64_t idx = ZK_TRY(VInt::deserialize(in)).val;
    entries.emplace_back(FileAddr{field, static_cast<size_t>(idx)}, offset);
  }

  CompositeFile out;
  out.data_ = ZK_TRY(file.slice_to(table_start));
  for (size_t i = 0; i < entries.size(); ++i) {
    // With the table at 400, starts 0, 100 and 250 become 0..100, 100..250 and 250..400; two equal
    // starts give the earlier stream an empty range.
    const uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // A repeated key: the later entry wins.
    out.offsets_[entries[i].first] = ByteRange{static_cast<size_t>(entries[i].second), static_cast<size_t>(end)};
  }
  return out;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, size_t idx) const {
  auto it = offsets_.find(FileAddr{field, idx});
  if (it == offsets_.end()) return std::nullopt;
  // Ranges were checked against the data part at open.
  return data_.sub_slice(it->second).value();
}

}  // namespace zelkor::quarlen
