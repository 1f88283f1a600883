// Damaged stores: each component truncated or lying, each with its error.

#include <gtest/gtest.h>

#include <lz4.h>

#include "store_test_util.h"

namespace zelkor::quarlen::store {
namespace {

// Copies the integer's bytes as they lie in memory, so the result is little-endian on a
// little-endian host.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// With the defaults these parts make a well-formed, uncompressed store. A row therefore sets just
// the field it damages, and the error it expects can come from nothing else.
struct Parts {
  std::string data;
  std::string skip;
  uint8_t id = 0;
  uint32_t version = 2;
  int64_t offset_delta = 0;  // added to the true skip index offset
};

std::string assemble(const Parts& p) {
  // The footer takes 28 bytes: 4 of version, 8 of skip index offset, 1 of compressor id and 15
  // zeros. The true offset is the size of `data`, because the skip index follows it directly.
  return p.data + p.skip + le32(p.version) + le64(p.data.size() + p.offset_delta) + std::string(1, char(p.id)) +
         std::string(15, '\0');
}

// "hello" as a one-document block, and its one-layer skip index.
const std::string kHelloBlock = "hello" + le32(0) + le32(1);
// The high bit marks the last byte of a VInt. Read so, this is 1 layer ending at 5, then 1
// checkpoint from document 0 and byte 0, spanning 1 document and 13 bytes.
const std::string kHelloSkip = "\x81\x85\x81\x80\x80\x81\x8D";
// A layer of one block holding one checkpoint of one document and `len` bytes.
std::string one_checkpoint_skip(uint8_t len) { return std::string("\x81\x85\x81\x80\x80\x81", 6) + char(0x80 | len); }

// The buffer starts at LZ4's worst-case size and is then cut to what was written. There is no
// length prefix, so each row can put a true or a false one in front.
std::string lz4_of(const std::string& s) {
  std::string out(LZ4_compressBound(static_cast<int>(s.size())), '\0');
  out.resize(LZ4_compress_default(s.data(), out.data(), static_cast<int>(s.size()), static_cast<int>(out.size())));
  return out;
}

struct Failure {
  IoErrorKind kind;
  std::string text;  // the whole message, or a part of it after '~'
};
// A leading '~' asks for a substring, for messages that carry more detail than the row cares
// about; otherwise the whole message must match. `row` names the failing case in the output.
void expect_failure(const std::string& row, const IoError& e, const Failure& want) {
  EXPECT_EQ(e.kind(), want.kind) << row << ": " << e.debug();
  if (!want.text.empty() && want.text[0] == '~') {
    EXPECT_NE(e.message().find(want.text.substr(1)), std::string::npos) << row << ": " << e.debug();
  } else {
    EXPECT_EQ(e.message(), want.text) << row;
  }
}

// These faults lie in the footer or in the skip index header, which are checked when the store is
// opened, before any document is asked for.
TEST(StoreDamageTest, OpenRefusals) {
  struct Row {
    std::string name;
    std::string body;
    Failure want;
  };
  // The numbers follow from the 13-byte block and 7-byte skip index. An offset moved by 8 becomes
  // 21, past the 20 bytes before the footer. An end offset of 6 exceeds the 5 bytes after the
  // header, and ends of 5 then 3 go backwards.
  const std::vector<Row> rows{
      {"27-byte body", std::string(27, '\0'),
       {IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."}},
      {"version 3", assemble({kHelloBlock, kHelloSkip, 0, 3}), {IoErrorKind::InvalidData, "Invalid doc store version 3"}},
      {"version 0", assemble({kHelloBlock, kHelloSkip, 0, 0}), {IoErrorKind::InvalidData, "Invalid doc store version 0"}},
      {"compressor 2", assemble({kHelloBlock, kHelloSkip, 2}), {IoErrorKind::InvalidData, "unknown compressor id 2"}},
      {"compressor 255", assemble({kHelloBlock, kHelloSkip, 255}),
       {IoErrorKind::InvalidData, "unknown compressor id 255"}},
      {"skip index offset past the body", assemble({kHelloBlock, kHelloSkip, 0, 2, 8}),
       {IoErrorKind::InvalidData, "~skip index offset 21 is past"}},
      {"layer count past the bytes", assemble({kHelloBlock, "\x85"}), {IoErrorKind::InvalidData, "~claims 5 layers"}},
      {"layer count unterminated", assemble({kHelloBlock, std::string("\x05\x05", 2)}),
       {IoErrorKind::InvalidData, "~header runs past"}},
      {"end offset unterminated", assemble({kHelloBlock, std::string("\x81\x05", 2)}),
       {IoErrorKind::InvalidData, "~header runs past"}},
      {"end offset past the bytes", assemble({kHelloBlock, "\x81\x86\x81\x80\x80\x81\x8D"}),
       {IoErrorKind::InvalidData, "~layer ends at 6"}},
      {"end offsets decreasing", assemble({kHelloBlock, "\x82\x85\x83\x81\x80\x80\x81\x8D"}),
       {IoErrorKind::InvalidData, "~layer ends at 3 after 5"}},
  };
  for (const auto& row : rows) {
    auto r = StoreReader::open(FileSlice(row.body), 1);
    ASSERT_FALSE(r) << row.name;
    expect_failure(row.name, r.error(), row.want);
  }
  // The good form of the same parts opens and reads.
  const auto ok = stest::open_store(assemble({kHelloBlock, kHelloSkip}));
  EXPECT_EQ(ok.get_document_bytes(0)->as_string_view(), "hello");
}

// These stores open without complaint, since their header and footer agree; the damage shows up
// when document 0 is read. A broken layer block yields a plain failed lookup, while a broken data
// block yields an IoError.
TEST(StoreDamageTest, ReadRefusals) {
  struct Row {
    std::string name;
    Parts parts;
    std::optional<Failure> want;  // nothing: "Failed to lookup Doc #0."
  };
  const std::string lz4_hello = lz4_of(kHelloBlock);
  // Lengths are chosen so that just one check can fail. Stating 14 bytes for a block that unpacks
  // to 13 leaves it incomplete; 255 offsets and a count need 1024 bytes where 13 exist; and a
  // block of three documents' offsets or two offsets and a count takes 5 + 12 = 17 bytes.
  const std::vector<Row> rows{
      {"layer block of 0 checkpoints", {kHelloBlock, std::string("\x81\x83\x80\x80\x80", 5)}, std::nullopt},
      {"layer block VInt unterminated", {kHelloBlock, std::string("\x81\x85\x01\x01\x01\x01\x01", 7)}, std::nullopt},
      {"layer block ends inside an entry", {kHelloBlock, "\x81\x84\x81\x80\x80\x81"}, std::nullopt},
      {"checkpoint past the data", {kHelloBlock, one_checkpoint_skip(14)},
       Failure{IoErrorKind::InvalidData, "~leaves the data section of 13 bytes"}},
      {"LZ4 length 2^32 - 1", {le32(0xFFFFFFFF) + lz4_hello, one_checkpoint_skip(4 + lz4_hello.size()), 1},
       Failure{IoErrorKind::InvalidData, "~states 4294967295 bytes"}},
      {"LZ4 block under 4 bytes", {"\x01\x02", one_checkpoint_skip(2), 1}, Failure{IoErrorKind::InvalidData, ""}},
      {"LZ4 block malformed", {le32(13) + "\xF0\x01", one_checkpoint_skip(6), 1},
       Failure{IoErrorKind::InvalidData, "LZ4 block is malformed"}},
      {"LZ4 block shorter than stated", {le32(14) + lz4_hello, one_checkpoint_skip(4 + lz4_hello.size()), 1},
       Failure{IoErrorKind::InvalidData, "doc store block not completely decompressed, data corruption"}},
      {"plain block under 4 bytes", {"abc", one_checkpoint_skip(3)}, Failure{IoErrorKind::InvalidData, "~has no count"}},
      {"offset table larger than its block", {"hello" + le32(0) + le32(255), kHelloSkip},
       Failure{IoErrorKind::InvalidData, "~cannot hold the offsets of 255 documents"}},
      {"decreasing offsets", {"hello" + le32(3) + le32(1) + le32(2), one_checkpoint_skip(17)},
       Failure{IoErrorKind::InvalidData, "~offsets 3..1"}},
      {"offset past the table", {"hello" + le32(0) + le32(20) + le32(2), one_checkpoint_skip(17)},
       Failure{IoErrorKind::InvalidData, "~offsets 0..20"}},
  };
  for (const auto& row : rows) {
    const auto reader = stest::open_store(assemble(row.parts), 1);
    auto got = reader.get_document_bytes(0);
    ASSERT_FALSE(got) << row.name;
    if (!row.want) {
      // Damage inside the skip index is not told apart from a document that does not exist, so the
      // message names the lookup and not the cause.
      EXPECT_EQ(got.error().to_string(), "An invalid argument was passed: 'Failed to lookup Doc #0.'") << row.name;
      continue;
    }
    const IoError* io = got.error().get_if<IoError>();
    ASSERT_NE(io, nullptr) << row.name << ": " << got.error().debug();
    expect_failure(row.name, *io, *row.want);
    // iter_raw keeps only the kind of a failed block read.
    auto it = reader.iter_raw(nullptr);
    // The iterator may also yield nothing here, which is accepted. If it does yield an item, that
    // item must be an error of the same kind.
    if (auto item = it.next()) {
      ASSERT_FALSE(*item) << row.name;
      const IoError* e = item->error().get_if<IoError>();
      ASSERT_NE(e, nullptr) << row.name;
      EXPECT_EQ(e->kind(), row.want->kind) << row.name;
    }
  }
}

// The checkpoint spans 14 bytes over a data section of 13, so the very first block fails to read.
TEST(StoreDamageTest, IterRawReportsABlockThatCannotBeRead) {
  const auto reader = stest::open_store(assemble({kHelloBlock, one_checkpoint_skip(14)}));
  auto it = reader.iter_raw(nullptr);
  auto item = it.next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().to_string(), "An IO error occurred: 'error when reading block in doc store'");
  // A failed block ends the iteration, so a caller looping until nothing is returned gets the
  // error once and does not spin on it.
  EXPECT_FALSE(it.next().has_value());
}

}  // namespace
}  // namespace zelkor::quarlen::store
