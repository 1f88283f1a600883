/*
 * Turns model documents into segments for the merger tests. merge_schema fixes the four fields,
 * to_doc joins a model document's words into field texts under the same field ids, and
 * write_model_segment feeds the results to a segment writer and finalizes it. An absent or empty
 * model field adds no value.
 */
#include "quarlen/indexer/merge_test_docs.h"

#include <gtest/gtest.h>

#include "quarlen/indexer/segment_writer.h"

namespace zelkor::quarlen::indexer {
namespace {

constexpr size_t kModelSegmentBudget = 1'000'000;

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

}  // namespace

CompactDoc to_doc(const ModelDoc& m) {
  CompactDoc d;
  using Val = ReferenceValueLeaf;
  // Named locals, because the string views passed to append_field_value below point into them and
  // a temporary would be gone by then.
  const std::string title = join(m.title), note = join(m.note);
  if (!m.title.empty()) {
    EXPECT_TRUE(d.append_field_value(kTitle, Val(std::string_view(title))));
  }
  if (m.tag) {
    EXPECT_TRUE(d.append_field_value(kTag, Val(std::string_view(*m.tag))));
  }
  if (m.num) {
    EXPECT_TRUE(d.append_field_value(kNum, Val(*m.num)));
  }
  if (!m.note.empty()) {
    EXPECT_TRUE(d.append_field_value(kNote, Val(std::string_view(note))));
  }
  return d;
}

Schema merge_schema(IndexRecordOption note_record) {
  SchemaBuilder b;
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  title.stored = true;
  // The order of the add_field calls must match the constants kTitle 0, kTag 1, kNum 2 and kNote
  // 3, by which the tests address the fields.
  EXPECT_TRUE(b.add_field({"title", FieldType::str(title)}));
  TextOptions tag;
  tag.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  tag.stored = true;
  EXPECT_TRUE(b.add_field({"tag", FieldType::str(tag)}));
  EXPECT_TRUE(b.add_field({"num", FieldType::u64(NumericOptions{true, true, false, true, false})}));
  TextOptions note;
  note.indexing = TextFieldIndexing{note_record, false, "default"};
  EXPECT_TRUE(b.add_field({"note", FieldType::str(note)}));
  return b.build();
}

void write_model_segment(const Segment& segment, const std::vector<ModelDoc>& docs) {
  auto writer = SegmentWriter::for_segment(kModelSegmentBudget, segment);
  ASSERT_TRUE(writer) << writer.error().debug();
  // A failed ASSERT leaves this helper only; the calling test goes on.
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_TRUE(writer->add_document(i, to_doc(docs[i])));
  auto finalized = std::move(*writer).finalize();
  ASSERT_TRUE(finalized) << finalized.error().debug();
}

}  // namespace zelkor::quarlen::indexer
