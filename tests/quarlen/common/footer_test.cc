/*
 * Checks the footer that a writer proxy appends to a file and the code that reads it back. The
 * proxy passes body bytes to an inner writer while building their CRC, and terminating it adds
 * JSON holding version and CRC, then the JSON length and a magic number. Reading goes backwards
 * from that eight-byte trailer to the JSON and yields the footer together with a slice of the
 * body. Extraction and the CRC check are separate steps, so the tests cover them apart. Damaged
 * files are assembled by hand to reach each refusal with its exact kind and message.
 */
#include "quarlen/common/footer.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "test_writer.h"

namespace zelkor::quarlen {
namespace {

using qtest::span_of;
using qtest::TestWriter;
using qtest::WriterLog;

// Writes `body` through a footer proxy and returns the whole file.
std::string write_file(const std::string& body) {
  // The log is shared because the proxy takes ownership of the writer; the bytes stay reachable
  // through this pointer.
  auto log = std::make_shared<WriterLog>();
  FooterProxy proxy(std::make_unique<TestWriter>(log));
  EXPECT_TRUE(proxy.write_all(span_of(body)));
  EXPECT_TRUE(proxy.terminate_ref());
  EXPECT_EQ(log->terminations, 1);
  return log->bytes;
}

// Lays out body, JSON, JSON length and magic, both numbers as little-endian 32-bit values. Nothing
// is validated here, so callers can pass broken JSON or a wrong magic and still get a length that
// matches the JSON.
std::string with_trailer(const std::string& body, const std::string& json, uint32_t magic = kFooterMagic) {
  std::string out = body + json;
  common::put_u32_le(out, static_cast<uint32_t>(json.size()));
  common::put_u32_le(out, magic);
  return out;
}

// Computes the expected checksum with zlib directly, so the proxy's result is compared with a
// separate calculation over the whole body.
uint32_t zlib_crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(FooterTest, VersionAndJsonLengths) {
  EXPECT_EQ(VERSION, (Version{0, 26, 1, 7}));
  EXPECT_EQ(footer_json({VERSION, 0}),
            R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":0})");
  EXPECT_EQ(footer_json({VERSION, 0}).size(), 77u);
  // The JSON length varies with the digits of the CRC: 0 takes one digit and 4294967295 takes ten,
  // hence 77 and 86 bytes.
  EXPECT_EQ(footer_json({VERSION, UINT32_MAX}).size(), 86u);
}

TEST(FooterTest, RoundTripThroughTheProxy) {
  // The empty body matters because the file then consists of the footer alone and the body slice
  // must come back empty.
  for (const std::string& body : {std::string(), std::string("hello"), std::string(100000, 'z')}) {
    std::string file = write_file(body);
    auto got = extract_footer(FileSlice(file));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->first.version, VERSION);
    EXPECT_EQ(got->first.crc, zlib_crc(body));
    EXPECT_EQ(got->second.read_all_bytes().value().as_string_view(), body);
    // The file ends with the magic, least significant byte first: 0x39 + 0x05 * 256 = 1337.
    EXPECT_EQ(file.substr(file.size() - 4), std::string("\x39\x05\x00\x00", 4));
    EXPECT_TRUE(verify_footer_crc("f", FileSlice(file)));
  }
}

// The CRC covers exactly what the inner writer accepted, however the writes
// were cut and interrupted.
TEST(FooterTest, ProxyCountsAcceptedBytesOnce) {
  auto log = std::make_shared<WriterLog>();
  auto inner = std::make_unique<TestWriter>(log);
  // Keeps access to the writer's settings after ownership moves into the proxy; the pointer is
  // valid only while the proxy holds the writer.
  TestWriter* raw = inner.get();
  // At three bytes per call the 19-byte body needs repeated partial writes, after two interrupted
  // attempts. Adding an offered buffer to the CRC before knowing how much was accepted would count
  // bytes twice and fail the comparison below.
  inner->accept_at_most = 3;
  inner->interrupts = 2;
  FooterProxy proxy(std::move(inner));
  const std::string body = "the quick brown fox";
  ASSERT_TRUE(proxy.write_all(span_of(body)));
  raw->accept_at_most = SIZE_MAX;
  ASSERT_TRUE(proxy.terminate_ref());
  auto got = extract_footer(FileSlice(log->bytes));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.crc, zlib_crc(body));

  auto log2 = std::make_shared<WriterLog>();
  auto stuck = std::make_unique<TestWriter>(log2);
  // A writer that accepts nothing without reporting an error must end in WriteZero, since retrying
  // would loop forever.
  stuck->accept_at_most = 0;
  FooterProxy zero(std::move(stuck));
  auto r = zero.write_all(span_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
}

TEST(FooterTest, FailedTerminationReturnsTheFirstError) {
  auto log = std::make_shared<WriterLog>();
  // The inner writer refuses the footer bytes, so termination stops there: the write error is
  // returned and the inner writer is never terminated.
  FooterProxy proxy(qtest::failing_writer(log));
  auto r = proxy.terminate_ref();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write failed");
  EXPECT_EQ(log->terminations, 0);
}

TEST(FooterTest, DamagedFilesAreRefused) {
  const std::string good_json = footer_json({VERSION, 5});
  // The claimed length is one above the limit and also far beyond this 12-byte file. The limit
  // message is expected, so that check has to come before the comparison with the file size.
  std::string long_len = "body";
  common::put_u32_le(long_len, 50001);
  common::put_u32_le(long_len, kFooterMagic);
  // The file has 10 bytes but claims 20 bytes of JSON; with the 8-byte trailer that needs 28, the
  // number shown in the message.
  std::string past_file = "ab";
  common::put_u32_le(past_file, 20);
  common::put_u32_le(past_file, kFooterMagic);
  // A length of exactly 50000 passes the limit, so the blanks reach the JSON parser, which runs
  // out of input at column 50000.
  std::string max_len(50000, ' ');
  common::put_u32_le(max_len, 50000);
  common::put_u32_le(max_len, kFooterMagic);
  const std::string version_only = R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7}})";

  struct Row {
    const char* what;
    std::string file;
    IoErrorKind kind;
    std::string message;
  };
  // Input that ends too early is reported as UnexpectedEof and input that is present but wrong as
  // InvalidData. The cut JSON carries a matching length of 40, so the trailer is accepted and the
  // parser raises the error.
  const std::vector<Row> rows = {
      {"3 bytes", "abc", IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"7 bytes", "abcdefg", IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than its 8-byte footer trailer (len=7)."},
      {"wrong magic", with_trailer("b", good_json, 1336), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an quarlen version which is not "
       "supported anymore. Please use quarlen 0.15 or above to recreate the index."},
      {"footer length 50001", long_len, IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was created with "
       "a different & old version of quarlen."},
      {"footer length past the file", past_file, IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=28)."},
      {"footer length 50000 of blanks", max_len, IoErrorKind::UnexpectedEof,
       "EOF while parsing a value at line 1 column 50000"},
      {"JSON cut short", with_trailer("", good_json.substr(0, 40)), IoErrorKind::UnexpectedEof,
       "EOF while parsing an object at line 1 column 40"},
      {"missing crc", with_trailer("", version_only), IoErrorKind::InvalidData,
       "missing field `crc` at line 1 column 69"},
      {"duplicate crc", with_trailer("", good_json.substr(0, good_json.size() - 1) + ",\"crc\":6}"),
       IoErrorKind::InvalidData, "duplicate field `crc` at line 1 column 83"},
      {"crc beyond u32", with_trailer("", R"({"version":{"major":0,"minor":0,"patch":0,"index_format_version":7},"crc":4294967296})"),
       IoErrorKind::InvalidData, "invalid value: number `4294967296`, expected u32 at line 1 column 74"},
      {"crc as text", with_trailer("", R"({"version":{"major":0,"minor":0,"patch":0,"index_format_version":7},"crc":"1"})"),
       IoErrorKind::InvalidData, "invalid type: expected u32 at line 1 column 74"},
      {"trailing garbage", with_trailer("", good_json + " x"), IoErrorKind::InvalidData,
       "trailing characters at line 1 column 78"},
      {"not an object", with_trailer("", "[]"), IoErrorKind::InvalidData,
       "invalid type: expected a map at line 1 column 0"},
  };
  for (const Row& r : rows) {
    auto got = extract_footer(FileSlice(r.file));
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().kind(), r.kind) << r.what;
    EXPECT_EQ(got.error().message(), r.message) << r.what;
  }
}

TEST(FooterTest, LenientReading) {
  // Unknown keys of any shape are ignored; whitespace may follow.
  const std::string json =
      R"( {"extra":[1,{"a":null},"s\"x",-2.5e3,true],"version":{"patch":1,"minor":26,"major":0,"index_format_version":7,"x":{}},"crc":9} )"
      "\n";
  auto got = extract_footer(FileSlice(with_trailer("xyz", json)));
  ASSERT_TRUE(got) << got.error().to_string();
  // The version keys come in a different order than the writer uses, so fields must be matched by
  // name and not by position.
  EXPECT_EQ(got->first, (Footer{VERSION, 9}));
  EXPECT_EQ(got->second.len(), 3u);
  // A footer of exactly 50000 bytes is accepted.
  std::string padded = footer_json({VERSION, 1});
  // Trailing blanks bring valid JSON up to the limit, showing that the limit is inclusive and that
  // padding does not disturb parsing.
  padded.resize(kMaxFooterLen, ' ');
  auto max = extract_footer(FileSlice(with_trailer("b", padded)));
  ASSERT_TRUE(max) << max.error().to_string();
  EXPECT_EQ(max->second.len(), 1u);
}

// extract_footer never checks the CRC; the check helper does, naming the file.
TEST(FooterTest, FlippedBodyBytePassesExtractionAndFailsTheCheck) {
  std::string file = write_file("segment body bytes");
  // Flipping the lowest bit turns 'm' (0x6D) into 'l' (0x6C); the footer is untouched, so only the
  // checksum can reveal the change.
  file[3] ^= 0x01;
  auto got = extract_footer(FileSlice(file));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.read_all_bytes().value().as_string_view(), "seglent body bytes");
  auto check = verify_footer_crc("abc.idx", FileSlice(file));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), QuarlenErrorKind::DataCorruption);
  EXPECT_EQ(check.error().get_if<DataCorruption>()->filepath, std::filesystem::path("abc.idx"));
  EXPECT_TRUE(check.error().to_string().starts_with("Data corrupted: 'Data corruption (in file `\"abc.idx\"`): "))
      << check.error().to_string();

  // A file too short to hold a footer is also reported as DataCorruption, so callers of the check
  // see one kind for both failures.
  auto broken = verify_footer_crc("abc.idx", FileSlice(std::string("abc")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), QuarlenErrorKind::DataCorruption);
}

// A handle that returns fewer bytes than asked for the trailer.
TEST(FooterTest, ShortTrailerReadIsUnexpectedEof) {
  std::string file = write_file("body");
  // The handle reports its full length, so the size checks pass, but a read of the eight trailer
  // bytes returns only seven.
  FileSlice slice(std::make_shared<const qtest::ShortReadHandle>(file, 1));
  auto got = extract_footer(slice);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace zelkor::quarlen
