// Resolving fast-field names to column names through the schema.

#include "quarlen/reader/fast_field_readers.h"

#include <gtest/gtest.h>

#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/common/test_writer.h"

namespace zelkor::quarlen::reader {
namespace {

Schema fast_schema() {
  SchemaBuilder b;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field({"f", FieldType::json_object(json)}));
  json.expand_dots_enabled = true;
  EXPECT_TRUE(b.add_field({"dots", FieldType::json_object(json)}));
  EXPECT_TRUE(b.add_field({"n", FieldType::u64(NumericOptions{false, false, true, false, false})}));
  TextOptions slow;
  slow.stored = true;
  EXPECT_TRUE(b.add_field({"slow", FieldType::str(slow)}));
  EXPECT_TRUE(b.add_field({"slowjson", FieldType::json_object(JsonObjectOptions{})}));
  return b.build();
}

FastFieldReaders open_readers() {
  auto log = std::make_shared<qtest::WriterLog>();
  qtest::TestWriter out(log);
  columnar::ColumnarWriter writer;
  EXPECT_TRUE(writer.serialize(3, out));
  auto readers = FastFieldReaders::open(FileSlice(log->bytes), fast_schema());
  EXPECT_TRUE(readers);
  return std::move(*readers);
}

TEST(FastFieldReaders, ResolvesNamesToColumns) {
  const FastFieldReaders readers = open_readers();
  EXPECT_EQ(readers.columnar().num_rows(), 3u);
  struct Case {
    std::string name;
    std::optional<std::string> column;
  };
  const std::vector<Case> cases = {
      {"f", "f"},
      {"f.a.b", "f\x01" "a\x01" "b"},
      {"f.a\\.b", "f\x01" "a.b"},
      {"dots.a\\.b", "dots\x01" "a\x01" "b"},
      {"n", "n"},
      {"n.a.b", std::nullopt},  // a path under a field that is not JSON
      {"missing", std::nullopt},
      {"missing.a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = readers.resolve_field(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.column) << c.name;
  }
  // The error quotes the name as asked for, path included.
  for (std::string name : {"slow", "slowjson.a"}) {
    auto refused = readers.resolve_field(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(),
              "An invalid argument was passed: 'Field \"" + name + "\" is not configured as fast field'");
  }
}

TEST(FastFieldReaders, ColumnHandlesOfAnEmptyColumnarFile) {
  const FastFieldReaders readers = open_readers();
  auto handle = readers.dynamic_column_handle("n", columnar::ColumnType::U64);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(*handle);
  EXPECT_FALSE(readers.dynamic_column_handle("slow", columnar::ColumnType::Str));
  EXPECT_FALSE(FastFieldReaders::open(FileSlice(std::string("not a columnar file")), fast_schema()));
}

}  // namespace
}  // namespace zelkor::quarlen::reader
