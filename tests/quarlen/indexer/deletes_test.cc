// Delete files: the bytes of a segment's delete file and its failures.

#include "quarlen/indexer/deletes.h"

#include <gtest/gtest.h>

#include "quarlen/common/footer.h"
#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/index.h"

namespace zelkor::quarlen::indexer {
namespace {

Schema koid_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  text.stored = true;
  EXPECT_TRUE(b.add_field({"koid", FieldType::str(text)}));
  return b.build();
}

TEST(DeleteFile, BitsetBytesThenFooter) {
  RamDirectory ram;
  auto index = IndexBuilder().schema(koid_schema()).create(ram.box_clone());
  ASSERT_TRUE(index);
  SegmentMeta meta = index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({0xab, 1}), 10, {}});
  Segment segment = index->segment(meta.with_delete_meta(3, 7));
  BitSet alive = BitSet::with_max_value_and_full(10);
  for (uint32_t d : {1, 4, 7}) alive.remove(d);
  ASSERT_TRUE(write_delete_file(segment, alive));

  const std::string name = "ab010000000000000000000000000000.7.del";
  EXPECT_EQ(segment.relative_path(SegmentComponent::Delete), name);
  // max_value 10, then one word: documents 0 2 3 5 6 8 9 alive = 0x36d.
  const std::vector<uint8_t> body = {10, 0, 0, 0, 0x6d, 0x03, 0, 0, 0, 0, 0, 0};
  auto read = index->directory().open_read(name);
  ASSERT_TRUE(read) << read.error().debug();
  auto bytes = read->read_all_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len()), body);
  auto whole = ram.open_read(name);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(verify_footer_crc(name, *whole));
  EXPECT_TRUE(index->directory().meta_informations()->info.managed_paths.contains(name));
}

TEST(DeleteFile, OpenFailureIsAnOpenWriteError) {
  RamDirectory ram;
  auto counts = std::make_shared<dtest::CountingDirectory::Counts>();
  auto index = IndexBuilder().schema(koid_schema()).create(std::make_unique<dtest::CountingDirectory>(ram.box_clone(), counts));
  ASSERT_TRUE(index);
  Segment segment = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({1}), 4, DeleteMeta{1, 2}}));
  counts->fail_open_write = true;
  auto written = write_delete_file(segment, BitSet::with_max_value_and_full(4));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), QuarlenErrorKind::OpenWriteError);
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
