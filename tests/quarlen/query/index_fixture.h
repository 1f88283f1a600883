#pragma once
// An in-memory (or on-disk) index whose segments are written by the segment
// writer and listed in meta.json, for tests that search real segments.
// Documents are texts per field; the default analyzer splits them into
// lower-case words.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarlen/common/bitset.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/index/metas.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::qtest {

// body: positions and fieldnorms, stored; tags: frequencies, no fieldnorms;
// ids: documents only; note: stored, not indexed.
inline const Field kBody(0), kTags(1), kIds(2), kNote(3);

inline Schema search_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  EXPECT_TRUE(b.add_field({"body", FieldType::str(body)}));
  TextOptions tags;
  tags.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, false, "default"};
  EXPECT_TRUE(b.add_field({"tags", FieldType::str(tags)}));
  TextOptions ids;
  ids.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "default"};
  EXPECT_TRUE(b.add_field({"ids", FieldType::str(ids)}));
  TextOptions note;
  note.stored = true;
  EXPECT_TRUE(b.add_field({"note", FieldType::str(note)}));
  return b.build();
}

using TestDoc = std::vector<std::pair<Field, std::string>>;

inline Term text_term(Field field, std::string_view word) { return Term::from_field_text(field, word); }

class TestIndex {
 public:
  explicit TestIndex(std::unique_ptr<Directory> dir = nullptr, Schema schema = search_schema()) {
    auto index = IndexBuilder().schema(std::move(schema)).create(dir ? std::move(dir) : RamDirectory().box_clone());
    EXPECT_TRUE(index) << index.error().to_string();
    index_.emplace(std::move(*index));
  }

  const Index& index() const { return *index_; }
  size_t num_segments() const { return metas_.size(); }

  // Writes a segment of `docs`, listed after the others at the next commit.
  void add_segment(const std::vector<TestDoc>& docs) {
    const uint32_t n = next_id_++;
    std::array<uint8_t, 16> id{};
    id[0] = static_cast<uint8_t>(n >> 8);
    id[1] = static_cast<uint8_t>(n);
    id[15] = 0x5e;
    Segment segment = index_->segment(index_->inventory().track(InnerSegmentMeta{SegmentId::from_bytes(id), 0, {}}));
    auto w = indexer::SegmentWriter::for_segment(20'000'000, segment);
    ASSERT_TRUE(w) << w.error().to_string();
    for (const TestDoc& d : docs) {
      CompactDoc doc;
      for (const auto& [field, text] : d) {
        ASSERT_TRUE(doc.append_field_value(field, ReferenceValueLeaf(std::string_view(text))));
      }
      ASSERT_TRUE(w->add_document(++opstamp_, doc));
    }
    auto ops = std::move(*w).finalize();
    ASSERT_TRUE(ops) << ops.error().to_string();
    metas_.push_back(segment.meta().with_max_doc(static_cast<uint32_t>(docs.size())));
  }

  // Writes a delete file for segment `ord` marking `deleted` (all deleted
  // documents so far), listed at the next commit.
  void delete_docs(size_t ord, const std::set<DocId>& deleted) {
    const SegmentMeta meta = metas_[ord].with_delete_meta(static_cast<uint32_t>(deleted.size()), ++opstamp_);
    BitSet alive = BitSet::with_max_value_and_full(meta.max_doc());
    for (DocId d : deleted) alive.remove(d);
    auto w = Segment(*index_, meta).open_write(SegmentComponent::Delete);
    ASSERT_TRUE(w);
    ASSERT_TRUE(alive.serialize(**w));
    ASSERT_TRUE(terminate(std::move(*w)));
    metas_[ord] = meta;
  }

  // Rewrites meta.json with the segments so far.
  void commit() {
    IndexMeta meta = IndexMeta::with_schema(index_->schema(), index_->settings());
    meta.segments = metas_;
    meta.opstamp = ++opstamp_;
    auto saved = save_metas(meta, index_->directory());
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  // Deletes each document of every segment but the first with chance 1/10,
  // then commits; returns the deleted documents by segment.
  std::vector<std::set<DocId>> delete_some_and_commit(std::mt19937& rng) {
    std::vector<std::set<DocId>> deleted(metas_.size());
    for (size_t s = 1; s < metas_.size(); ++s) {
      for (DocId d = 0; d < metas_[s].max_doc(); ++d) {
        if (rng() % 10 == 0) deleted[s].insert(d);
      }
      delete_docs(s, deleted[s]);
    }
    commit();
    return deleted;
  }

  Segment segment(size_t ord) const { return Segment(*index_, metas_[ord]); }

  reader::SegmentReader open_reader(size_t ord) const {
    auto r = reader::SegmentReader::open(Segment(*index_, metas_[ord]));
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }

 private:
  std::optional<Index> index_;
  std::vector<SegmentMeta> metas_;
  uint32_t next_id_ = 1;
  uint64_t opstamp_ = 0;
};

// "w<k>" repeated: a document's text in which word k occurs `tf` times.
inline std::string repeat_word(const std::string& word, uint32_t tf) {
  std::string out;
  for (uint32_t i = 0; i < tf; ++i) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace zelkor::quarlen::qtest
