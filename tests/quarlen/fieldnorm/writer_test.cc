/*
 * Follows token counts from recording to reading back. The writer turns each count into a one-byte
 * id and keeps one buffer per field, indexed by document; the serializer writes the buffers as
 * sections of a composite file, and the readers find them again by field. Within a field the tests
 * record documents in ascending order, then pad with fill_up_to_max_doc before serializing, so
 * that each section has one byte per document.
 */
#include "quarlen/fieldnorm/writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quarlen/common/test_writer.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/fieldnorm/reader.h"

namespace zelkor::quarlen::fieldnorm {
namespace {

FieldEntry text(std::string name, bool norms) {
  TextOptions o;
  o.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, norms, "default"};
  return {std::move(name), FieldType::str(o)};
}

// Fields 0 (text, norms), 1 (text, no norms), 2 (stored text, not indexed),
// 3 (u64 indexed with norms), 4 (facet), 5 (text, norms).
Schema test_schema() {
  SchemaBuilder b;
  EXPECT_TRUE(b.add_field(text("title", true)));
  EXPECT_TRUE(b.add_field(text("raw", false)));
  TextOptions stored;
  stored.stored = true;
  EXPECT_TRUE(b.add_field({"stored", FieldType::str(stored)}));
  NumericOptions n;
  n.indexed = true;
  n.fieldnorms = true;
  EXPECT_TRUE(b.add_field({"num", FieldType::u64(n)}));
  EXPECT_TRUE(b.add_field({"cat", FieldType::facet({})}));
  EXPECT_TRUE(b.add_field(text("body", true)));
  return b.build();
}

// Collects the raw ids, not the decoded lengths, so that the result can be compared with the
// stored bytes.
std::vector<uint8_t> bytes_of(const FieldNormReader& r) {
  std::vector<uint8_t> out;
  for (DocId d = 0; d < r.num_docs(); ++d) out.push_back(r.fieldnorm_id(d));
  return out;
}

TEST(FieldNormsWriterTest, BuffersOnlyForIndexedFieldsWithNorms) {
  const auto fields = FieldNormsWriter::fields_with_fieldnorm(test_schema());
  EXPECT_EQ(fields, (std::vector<Field>{Field(0), Field(3), Field(5)}));
}

TEST(FieldNormsWriterTest, GapsAndTheTailAreFilledWithZero) {
  auto w = FieldNormsWriter::for_schema(test_schema());
  w.record(0, Field(0), 3);
  w.record(3, Field(0), 1000);
  w.record(2, Field(1), 9);  // no fieldnorms: ignored
  w.record(0, Field(42), 9);  // not a field: ignored
  // 1000 tokens are stored as id 87, and the skipped documents 1 and 2 read as empty.
  EXPECT_EQ(*w.buffer(Field(0)), (std::vector<uint8_t>{3, 0, 0, 87}));
  // A field without norms has no buffer at all, so callers must be ready for null.
  EXPECT_EQ(w.buffer(Field(1)), nullptr);
  // The argument is a document count: 5 covers documents 0 to 4. Field 3, never recorded, is
  // padded from nothing to five zeros.
  w.fill_up_to_max_doc(5);
  EXPECT_EQ(*w.buffer(Field(0)), (std::vector<uint8_t>{3, 0, 0, 87, 0}));
  EXPECT_EQ(*w.buffer(Field(3)), (std::vector<uint8_t>(5, 0)));
  EXPECT_GE(w.mem_usage(), 3000u);
}

TEST(FieldNormsWriterDeathTest, RecordingADocumentTwiceStops) {
  auto w = FieldNormsWriter::for_schema(test_schema());
  w.record(4, Field(0), 1);
  // EXPECT_DEATH runs the second call in a child process, so the writer here keeps its single
  // entry.
  EXPECT_DEATH(w.record(4, Field(0), 2), "Cannot register a given fieldnorm twice");
}

TEST(FieldNormsWriterTest, SevenDocumentsWriteSevenBytesPerFieldInFieldOrder) {
  auto w = FieldNormsWriter::for_schema(test_schema());
  // Documents 0, 2, 4 and 6 get 0, 40, 80 and 120 tokens, stored as ids 0, 40, 54 and 60. The
  // fields are recorded in the order 5, 3, 0 to show that the file order does not follow it.
  for (DocId d = 0; d < 7; d += 2) w.record(d, Field(5), d * 20);
  w.record(1, Field(3), 1);
  w.record(6, Field(0), 41);
  w.fill_up_to_max_doc(7);

  auto log = std::make_shared<qtest::WriterLog>();
  ASSERT_TRUE(w.serialize(FieldNormsSerializer(CompositeWrite(std::make_unique<qtest::TestWriter>(log)))));
  EXPECT_EQ(log->terminations, 1);
  // Sections back to back in ascending field order: 0, 3, 5.
  ASSERT_GE(log->bytes.size(), 21u);
  const std::string sections = log->bytes.substr(0, 21);
  // The explicit lengths are needed because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(sections, std::string("\0\0\0\0\0\0\x28", 7) + std::string("\0\x01\0\0\0\0\0", 7) +
                          std::string("\0\0\x28\0\x36\0\x3c", 7));

  auto readers = *FieldNormReaders::open(FileSlice(log->bytes));
  const std::pair<Field, std::vector<uint8_t>> want[] = {
      {Field(0), {0, 0, 0, 0, 0, 0, 40}},
      {Field(3), {0, 1, 0, 0, 0, 0, 0}},
      {Field(5), {0, 0, 40, 0, 54, 0, 60}},
  };
  for (const auto& [field, ids] : want) {
    auto r = *readers.get_field(field);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->num_docs(), 7u);
    EXPECT_EQ(bytes_of(*r), ids);
  }
  EXPECT_EQ((*readers.get_field(Field(5)))->fieldnorm(6), 120u);
  // A field without a section is an empty result inside a successful one, not an error.
  EXPECT_FALSE(*readers.get_field(Field(1)));
}

TEST(FieldNormReaderTest, ConstantReaderAndDamagedFile) {
  auto c = FieldNormReader::constant(9, 13);
  EXPECT_EQ(c.num_docs(), 9u);
  EXPECT_EQ(c.fieldnorm_id(8), 13);
  // Id 13 decodes to 13 because ids up to 40 equal their counts.
  EXPECT_EQ(c.fieldnorm(0), 13u);

  auto bad = FieldNormReaders::open(FileSlice(std::string("\x05\x00\x00\x00", 4)));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<IoError>());
}

}  // namespace
}  // namespace zelkor::quarlen::fieldnorm
