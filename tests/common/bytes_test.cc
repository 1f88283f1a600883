/*
 * Round-trips integers of both byte orders through the put helpers and ByteReader, and checks that
 * reads past the end give nullopt without moving the position; a hex case stands alone.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

namespace zelkor::common {
namespace {

TEST(ByteReader, ReadsBothEndiannessAndStopsAtTheEnd) {
  std::string buf;
  put_u16_be(buf, 0x0102);
  put_u32_le(buf, 0x03040506);
  put_u64_be(buf, 0x0708090a0b0c0d0eULL);
  // Pinning the raw bytes keeps a matching mistake in writer and reader from cancelling out.
  ASSERT_EQ(buf.substr(0, 6), std::string("\x01\x02\x06\x05\x04\x03", 6));

  ByteReader r(buf);
  EXPECT_EQ(r.u16_be(), 0x0102);
  EXPECT_EQ(r.u32_le(), 0x03040506u);
  EXPECT_EQ(r.u64_be(), 0x0708090a0b0c0d0eULL);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u8(), std::nullopt);
}

TEST(ByteReader, ShortReadsFailWithoutAdvancing) {
  std::string buf("\x01\x02\x03", 3);
  ByteReader r(buf);
  EXPECT_EQ(r.u32_be(), std::nullopt);
  EXPECT_EQ(r.position(), 0u);
  // A hostile length far beyond the buffer, including one that would wrap.
  EXPECT_EQ(r.bytes(4), std::nullopt);
  EXPECT_EQ(r.bytes(UINT64_MAX), std::nullopt);
  EXPECT_FALSE(r.skip(UINT64_MAX));
  // Taking all three bytes shows the failed calls consumed nothing.
  EXPECT_EQ(r.bytes(3), std::optional<std::string_view>(buf));
}

TEST(Hex, LowerCase) { EXPECT_EQ(to_hex(std::string("\x00\xab\xff", 3)), "00abff"); }

}  // namespace
}  // namespace zelkor::common
