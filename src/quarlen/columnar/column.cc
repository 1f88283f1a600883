/*
 * Opens a column from its bytes by reading a length from the end, cutting what precedes it in two
 * at that length, and opening each part. The numeric and address openers share the framing step
 * and the final check of index against values, and differ only in how they load the values block.
 * A bytes column wraps this once more: it peels off its dictionary and hands the rest to the u64
 * opener. The first step that fails ends the opening with its error.
 */
#include "quarlen/columnar/column.h"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quarlen/columnar/column_values/u128_based/u128_based.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/common/file_slice.h"

namespace zelkor::quarlen::columnar {
namespace {

std::unexpected<IoError> invalid(std::string message) { return io_fail(IoErrorKind::InvalidData, std::move(message)); }

// The bytes before a u32 LE trailer and the trailer's length, which must
// fit them. `what` names the length in errors.
IoResult<std::pair<SharedBytes, uint32_t>> split_trailer(const SharedBytes& bytes, std::string_view what) {
  const size_t n = bytes.len();
  // Keeps every `n - 4` below from wrapping round.
  if (n < 4) return invalid(fmt::format("a column of {} bytes is shorter than its 4-byte trailer", n));
  uint32_t len;
  // Copied rather than read through a pointer, since the trailer may sit at any alignment.
  std::memcpy(&len, bytes.data() + n - 4, 4);
  // A length equal to `n - 4` passes and leaves the second part empty.
  if (len > n - 4) return invalid(fmt::format("a column's {} of {} bytes exceeds the {} bytes before its trailer", what, len, n - 4));
  return std::pair(ZK_TRY(bytes.slice({0, n - 4})), len);
}

// The column index and the value bytes of a u64- or u128-framed column.
IoResult<std::pair<ColumnIndex, SharedBytes>> open_framed(const SharedBytes& bytes, uint32_t format_version) {
  // For 100 bytes with a trailer of 30, the body is 96 bytes: the index takes the first 30 and the
  // values block the other 66.
  const auto [body, index_len] = ZK_TRY(split_trailer(bytes, "index length"));
  ColumnIndex index = ZK_TRY(open_column_index(ZK_TRY(body.slice({0, index_len})), format_version));
  return std::pair(std::move(index), ZK_TRY(body.slice({index_len, body.len()})));
}

// Every value row the index hands out lies below `num_vals`, as far as the
// index's counts tell: an Optional index's rows with a value, a Multivalued
// index's first and last start offsets.
IoResult<void> check_index_against_values(const ColumnIndex& index, uint32_t num_vals) {
  // An index that is neither Optional nor Multivalued passes unchecked; a Full one takes its row
  // count from the values themselves.
  if (const OptionalIndex* o = index.optional_index()) {
    if (o->num_non_nulls() != num_vals) {
      return invalid(fmt::format("a column index of {} rows with a value over {} values", o->num_non_nulls(), num_vals));
    }
  } else if (const MultiValueIndex* m = index.multivalued_index()) {
    // Both versions keep their start offsets under the same member name. The spelled-out return
    // type makes the lambda hand back a reference into the index instead of a copy.
    const ColumnValues<uint32_t>& starts = std::visit(
        [](const auto& v) -> const ColumnValues<uint32_t>& { return *v.start_index_column; }, *m);
    // Without this return, the position of the last offset would wrap below zero.
    if (starts.num_vals() == 0) return {};
    const uint32_t first = starts.get_val(0);
    const uint32_t last = starts.get_val(starts.num_vals() - 1);
    const bool v2 = std::holds_alternative<MultiValueIndexV2>(*m);
    // The last offset is the end of the last row's values. Over 5 values, offsets 0, 2, 5 pass and
    // 0, 2, 4 fail. Offsets between the ends are not read here, so their order is not established.
    if ((v2 && first != 0) || last != num_vals) {
      return invalid(fmt::format("a multivalued column index whose value rows run from {} to {} over {} values", first,
                                 last, num_vals));
    }
  }
  return {};
}

template <class T>
IoResult<Column<T>> with_values(ColumnIndex index, SharedColumnValues<T> values) {
  // Must come before the moves below, which empty both arguments.
  ZK_CHECK(check_index_against_values(index, values->num_vals()));
  return Column<T>{std::move(index), std::move(values)};
}

}  // namespace

template <class T>
IoResult<Column<T>> open_column_u64(SharedBytes bytes, uint32_t format_version) {
  auto [index, value_bytes] = ZK_TRY(open_framed(bytes, format_version));
  SharedColumnValues<T> values = ZK_TRY(load_u64_based_column_values<T>(std::move(value_bytes)));
  return with_values(std::move(index), std::move(values));
}

// The template's body is visible only in this source file, so a further value type needs its own
// line here or its callers fail to link.
template IoResult<Column<uint64_t>> open_column_u64<uint64_t>(SharedBytes, uint32_t);
template IoResult<Column<int64_t>> open_column_u64<int64_t>(SharedBytes, uint32_t);
template IoResult<Column<double>> open_column_u64<double>(SharedBytes, uint32_t);
template IoResult<Column<bool>> open_column_u64<bool>(SharedBytes, uint32_t);
template IoResult<Column<DateTime>> open_column_u64<DateTime>(SharedBytes, uint32_t);

IoResult<Column<Ipv6Addr>> open_column_ip_addr(SharedBytes bytes, uint32_t format_version) {
  auto [index, value_bytes] = ZK_TRY(open_framed(bytes, format_version));
  SharedColumnValues<Ipv6Addr> values = ZK_TRY(open_u128_as_ipv6(std::move(value_bytes)));
  return with_values(std::move(index), std::move(values));
}

// Reads the same bytes as open_column_ip_addr with the same index, so a value row means the same
// value in both; only the form of the value differs.
IoResult<Column<uint64_t>> open_column_ip_addr_as_compact_u64(SharedBytes bytes, uint32_t format_version) {
  auto [index, value_bytes] = ZK_TRY(open_framed(bytes, format_version));
  SharedColumnValues<uint64_t> values = ZK_TRY(open_u128_as_compact_u64(std::move(value_bytes)));
  return with_values(std::move(index), std::move(values));
}

IoResult<BytesColumn> open_column_bytes(SharedBytes bytes, uint32_t format_version) {
  const auto [body, dictionary_len] = ZK_TRY(split_trailer(bytes, "dictionary length"));
  auto dictionary =
      ZK_TRY(sstable::Dictionary::open(FileSlice(ZK_TRY(body.slice({0, dictionary_len}))), sstable::ValueKind::Void));
  // The rest carries a trailer of its own. For 200 bytes with a dictionary of 120, the body is 196
  // and 76 bytes go on to the u64 opener, whose last 4 give the index length.
  Column<uint64_t> ordinals = ZK_TRY(open_column_u64<uint64_t>(ZK_TRY(body.slice({dictionary_len, body.len()})), format_version));
  return BytesColumn{std::move(dictionary), std::move(ordinals)};
}

}  // namespace zelkor::quarlen::columnar
