/*
 * Writes and reads the line-and-width header; the reader must take the fields in the order the
 * writer appends them.
 */
#include "quarlen/columnar/column_values/codec.h"

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::columnar {

void append_line_record(const FittedLine& line, uint8_t num_bits, std::vector<uint8_t>& out) {
  VInt{line.slope}.serialize_into_vec(out);
  VInt{line.intercept}.serialize_into_vec(out);
  // A plain byte rather than a VInt, which is why the reader fetches it with `u8`.
  out.push_back(num_bits);
}

IoResult<LineRecord> read_line_record(common::ByteReader& in) {
  FittedLine line;
  line.slope = ZK_TRY(VInt::deserialize(in)).val;
  line.intercept = ZK_TRY(VInt::deserialize(in)).val;
  const std::optional<uint8_t> w = in.u8();
  if (!w) return unexpected_eof();
  return LineRecord{line, ZK_TRY(bitpacker::BitUnpacker::create(*w))};
}

}  // namespace zelkor::quarlen::columnar
