// The columnar writer without columns: its memory estimate and its file.

#include <gtest/gtest.h>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"

namespace zelkor::quarlen::columnar {
namespace {

TEST(ColumnarWriter, NewWriterHoldsOnlyItsSixTables) {
  // Arenas take pages only when a byte is stored: six maps of 4 slots of 8
  // bytes each.
  ColumnarWriter w;
  EXPECT_EQ(w.mem_usage(), 6u * 4u * 8u);
}

TEST(ColumnarWriter, SerializesTheFileWithoutColumns) {
  for (uint32_t rows : {0u, 7u}) {
    ColumnarWriter w;
    BytesWriter out;
    ASSERT_TRUE(w.serialize(rows, out).has_value());
    ASSERT_EQ(out.bytes().size(), 52u);
    auto r = ColumnarReader::open(FileSlice(out.bytes())).value();
    EXPECT_EQ(r->num_rows(), rows);
    EXPECT_TRUE(r->all_columns().value().empty());
  }
}

TEST(ColumnarWriter, OutputErrorIsReturned) {
  struct Failing final : Write {
    int calls = 0;
    IoResult<size_t> write(std::span<const uint8_t>) override {
      ++calls;
      return io_fail(IoErrorKind::StorageFull, "disk full");
    }
    IoResult<void> write_all(std::span<const uint8_t>) override {
      ++calls;
      return io_fail(IoErrorKind::StorageFull, "disk full");
    }
    IoResult<void> flush() override { return {}; }
  } out;
  ColumnarWriter w;
  auto r = w.serialize(3, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(out.calls, 1);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
