/*
 * Converts integers and strings to and from their stored bytes. Writers build the bytes and pass
 * them to the sink, and readers report input that is too short as an error instead of returning a
 * partial value.
 */
#include "quarlen/common/binary.h"

#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {

IoResult<void> BinarySerializable<uint32_t>::serialize(uint32_t v, Write& out) {
  std::string buf;
  common::put_u32_le(buf, v);
  return out.write_all(byte_span(buf));
}

IoResult<uint32_t> BinarySerializable<uint32_t>::deserialize(common::ByteReader& in) {
  auto v = in.u32_le();
  if (!v) return unexpected_eof();
  return *v;
}

IoResult<void> BinarySerializable<uint64_t>::serialize(uint64_t v, Write& out) {
  std::string buf;
  common::put_u64_le(buf, v);
  return out.write_all(byte_span(buf));
}

IoResult<uint64_t> BinarySerializable<uint64_t>::deserialize(common::ByteReader& in) {
  auto v = in.u64_le();
  if (!v) return unexpected_eof();
  return *v;
}

// Text is not checked here although deserialize refuses invalid UTF-8, so the caller must supply
// valid UTF-8.
IoResult<void> BinarySerializable<std::string>::serialize(const std::string& v, Write& out) {
  ZK_CHECK(VInt{v.size()}.serialize(out));
  return out.write_all(byte_span(v));
}

IoResult<std::string> BinarySerializable<std::string>::deserialize(common::ByteReader& in) {
  common::ByteReader probe = in;  // nothing is consumed by a failed read
  VInt len = ZK_TRY(VInt::deserialize(probe));
  auto bytes = probe.bytes(len.val);
  if (!bytes) return unexpected_eof();
  // Checked while `in` still stands before the length, so refused text leaves the reader's
  // position unchanged.
  if (!is_valid_utf8(*bytes)) return io_fail(IoErrorKind::InvalidData, std::string(kInvalidUtf8));
  in = probe;
  return std::string(*bytes);
}

}  // namespace zelkor::quarlen
