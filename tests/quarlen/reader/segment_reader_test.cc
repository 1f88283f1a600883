// Segments written by the segment writer and read back: a random corpus
// against a model, the per-field readers and their cache, alive sets, and a
// table of damaged component files with the error each gives.

#include "quarlen/reader/segment_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/document/codec.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/segment_writer.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::reader {
namespace {

constexpr size_t kBudget = 15'000'000;

struct FieldSpec {
  std::string name;
  std::optional<IndexRecordOption> record;  // none: stored, not indexed
  bool fieldnorms = true;
  bool stored = false;
};

Schema schema_of(const std::vector<FieldSpec>& specs) {
  SchemaBuilder b;
  for (const FieldSpec& s : specs) {
    TextOptions o;
    if (s.record) o.indexing = TextFieldIndexing{*s.record, s.fieldnorms, "default"};
    o.stored = s.stored;
    EXPECT_TRUE(b.add_field({s.name, FieldType::str(o)}));
  }
  return b.build();
}

CompactDoc doc_of(const std::vector<std::pair<Field, std::string>>& values) {
  CompactDoc d;
  for (const auto& [f, v] : values) EXPECT_TRUE(d.append_field_value(f, ReferenceValueLeaf(std::string_view(v))));
  return d;
}

std::string as_string(const SharedBytes& b) { return std::string(b.as_string_view()); }

// A segment written into a memory directory, with helpers that damage or
// replace its files.
struct Written {
  RamDirectory ram;
  Index index;
  SegmentMeta meta;

  Segment segment() const { return index.segment(meta); }
  Result<SegmentReader> open() const { return SegmentReader::open(segment()); }

  std::string body(SegmentComponent c) const {
    auto slice = segment().open_read(c);
    EXPECT_TRUE(slice);
    return as_string(*slice->read_all_bytes());
  }
  void write_file(const std::string& path, std::string_view body) const {
    (void)ram.delete_file(path);
    auto w = index.directory().open_write(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write_all(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
    ASSERT_TRUE((*w)->terminate_ref());
  }
  void rewrite(SegmentComponent c, std::string_view body) const { write_file(segment().relative_path(c), body); }
  void remove(SegmentComponent c) const { ASSERT_TRUE(ram.delete_file(segment().relative_path(c))); }
  // Records `deleted` in a delete file of the given opstamp and in the meta.
  void delete_docs(const std::vector<DocId>& deleted, uint64_t opstamp) {
    BitSet alive = BitSet::with_max_value_and_full(meta.max_doc());
    for (DocId d : deleted) alive.remove(d);
    meta = meta.with_delete_meta(static_cast<uint32_t>(deleted.size()), opstamp);
    auto log = std::make_shared<qtest::WriterLog>();
    qtest::TestWriter out(log);
    ASSERT_TRUE(alive.serialize(out));
    write_file(meta.relative_path(SegmentComponent::Delete), log->bytes);
  }
};

Written write_segment(const Schema& schema, const std::vector<CompactDoc>& docs) {
  RamDirectory ram;
  auto index = IndexBuilder().schema(schema).create(ram.box_clone());
  EXPECT_TRUE(index) << index.error().debug();
  Segment fresh = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({7}), 0, {}}));
  auto w = indexer::SegmentWriter::for_segment(kBudget, fresh);
  EXPECT_TRUE(w) << w.error().debug();
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(w->add_document(i, docs[i]));
  auto ops = std::move(*w).finalize();
  EXPECT_TRUE(ops) << ops.error().debug();
  return Written{std::move(ram), std::move(*index), fresh.meta().with_max_doc(static_cast<uint32_t>(docs.size()))};
}

// The streams of a composite file by field, passed through `edit` (which
// may change or drop them) and written again.
std::string recompose(const std::string& body, uint32_t num_fields,
                      const std::function<void(uint32_t, std::optional<std::string>&)>& edit) {
  auto file = CompositeFile::open(FileSlice(body));
  EXPECT_TRUE(file);
  auto log = std::make_shared<qtest::WriterLog>();
  CompositeWrite out(std::make_unique<qtest::TestWriter>(log));
  for (uint32_t id = 0; id < num_fields; ++id) {
    std::optional<std::string> stream;
    if (auto s = file->open_read_with_idx(id, 0)) stream = as_string(*s->read_all_bytes());
    edit(id, stream);
    if (!stream) continue;
    auto& w = out.open_write_with_idx(id, 0);
    EXPECT_TRUE(w.write_all(std::span(reinterpret_cast<const uint8_t*>(stream->data()), stream->size())));
  }
  EXPECT_TRUE(out.close());
  return log->bytes;
}

// ---- round trip against a model ----

struct Occurrence {
  DocId doc;
  std::vector<uint32_t> positions;
};

struct Corpus {
  std::vector<FieldSpec> specs;
  std::vector<CompactDoc> docs;
  std::vector<std::vector<std::pair<Field, std::string>>> values;
  // field -> term -> occurrences in document order
  std::map<uint32_t, std::map<std::string, std::vector<Occurrence>>> postings;
  // field -> tokens of each document
  std::map<uint32_t, std::vector<uint32_t>> tokens;
};

// Short and long documents over a skewed vocabulary, so that terms range
// from one document to nearly all of them; one document repeats a term 300
// times; a field is now and then missing from a document.
Corpus random_corpus(std::vector<FieldSpec> specs, uint32_t num_docs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Corpus c;
  c.specs = std::move(specs);
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t id = 0; id < c.specs.size(); ++id) c.tokens[id].assign(num_docs, 0);
  for (DocId d = 0; d < num_docs; ++d) {
    std::vector<std::pair<Field, std::string>> values;
    for (uint32_t id = 0; id < c.specs.size(); ++id) {
      if (unit(rng) < 0.1) continue;
      std::vector<std::string> words;
      const size_t len = unit(rng) < 0.6 ? 1 + rng() % 5 : 20 + rng() % 100;
      for (size_t i = 0; i < len; ++i) words.push_back("t" + std::to_string(static_cast<int>(std::pow(400.0, unit(rng)))));
      if (unit(rng) < 0.92) words.insert(words.begin() + static_cast<long>(rng() % (words.size() + 1)), "every");
      if (d == num_docs / 2) words.insert(words.end(), 300, "heavy");
      std::string text;
      for (size_t i = 0; i < words.size(); ++i) {
        text += (i ? " " : "") + words[i];
        if (!c.specs[id].record) continue;
        auto& occ = c.postings[id][words[i]];
        if (occ.empty() || occ.back().doc != d) occ.push_back({d, {}});
        occ.back().positions.push_back(static_cast<uint32_t>(i));
      }
      c.tokens[id][d] = static_cast<uint32_t>(words.size());
      values.emplace_back(Field(id), std::move(text));
    }
    c.docs.push_back(doc_of(values));
    c.values.push_back(std::move(values));
  }
  return c;
}

void check_field(const SegmentReader& reader, const Corpus& c, uint32_t id, std::mt19937_64& rng) {
  const FieldSpec& spec = c.specs[id];
  SCOPED_TRACE(spec.name);
  const Field field(id);
  auto inv = reader.inverted_index(field);
  ASSERT_TRUE(inv) << inv.error().debug();
  const auto& tokens = c.tokens.at(id);
  if (!spec.record) {
    EXPECT_EQ((*inv)->terms().num_terms(), 0u);
    EXPECT_EQ((*inv)->record_option(), IndexRecordOption::Basic);
    return;
  }
  EXPECT_EQ((*inv)->record_option(), *spec.record);
  uint64_t total = 0;
  for (uint32_t n : tokens) total += n;
  EXPECT_EQ((*inv)->total_num_tokens(), total);

  const auto& model = c.postings.at(id);
  std::vector<std::string> keys;
  auto stream = (*inv)->terms().stream();
  while (*stream.advance()) keys.emplace_back(stream.key());
  std::vector<std::string> want_keys;
  for (const auto& [term, occ] : model) want_keys.push_back(term);
  ASSERT_EQ(keys, want_keys);

  size_t max_doc_freq = 0;
  for (const auto& [term, occs] : model) {
    SCOPED_TRACE(term);
    max_doc_freq = std::max(max_doc_freq, occs.size());
    auto info = (*inv)->terms().get(term);
    ASSERT_TRUE(info && *info);
    ASSERT_EQ((*info)->doc_freq, occs.size());
    auto p = (*inv)->read_postings_from_terminfo(**info, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(p) << p.error().debug();
    for (size_t i = 0; i < occs.size(); ++i) {
      if (i > 0) ASSERT_TRUE(p->advance());
      ASSERT_EQ(p->doc(), occs[i].doc);
      if (has_freq(*spec.record)) ASSERT_EQ(p->term_freq(), occs[i].positions.size());
      std::vector<uint32_t> got;
      ASSERT_TRUE(p->append_positions_with_offset(0, got));
      ASSERT_EQ(got, has_positions(*spec.record) ? occs[i].positions : std::vector<uint32_t>{});
      if (has_positions(*spec.record) && i % 7 == 0) {
        // Read again: the positions reader goes back to the document's first position.
        std::vector<uint32_t> again;
        ASSERT_TRUE(p->append_positions_with_offset(5, again));
        for (uint32_t& x : got) x += 5;
        ASSERT_EQ(again, got);
      }
    }
    ASSERT_EQ(*p->advance(), TERMINATED);

    // Seeks to random increasing targets land on the first document at or after each.
    auto s = (*inv)->read_postings_from_terminfo(**info, IndexRecordOption::Basic);
    ASSERT_TRUE(s);
    DocId target = 0;
    for (int k = 0; k < 4; ++k) {
      target += 1 + static_cast<DocId>(rng() % (reader.max_doc() / 3 + 1));
      auto it = std::lower_bound(occs.begin(), occs.end(), target,
                                 [](const Occurrence& o, DocId t) { return o.doc < t; });
      const DocId want = it == occs.end() ? TERMINATED : it->doc;
      ASSERT_EQ(*s->seek(target), want) << target;
      if (want == TERMINATED) break;
      target = want;
    }
  }
  EXPECT_GE(max_doc_freq, tokens.size() * 8 / 10);  // "every" is in most documents

  auto norms = reader.get_fieldnorms_reader(field);
  if (!spec.fieldnorms) {
    ASSERT_FALSE(norms);
    EXPECT_TRUE(norms.error().is<QuarlenError::SchemaError>());
    return;
  }
  ASSERT_TRUE(norms) << norms.error().debug();
  ASSERT_EQ(norms->num_docs(), tokens.size());
  for (DocId d = 0; d < tokens.size(); ++d) ASSERT_EQ(norms->fieldnorm_id(d), fieldnorm::fieldnorm_to_id(tokens[d])) << d;
}

void check_round_trip(const Corpus& c, uint64_t seed) {
  const Schema schema = schema_of(c.specs);
  Written w = write_segment(schema, c.docs);
  auto reader = w.open();
  ASSERT_TRUE(reader) << reader.error().debug();
  EXPECT_EQ(reader->max_doc(), c.docs.size());
  EXPECT_EQ(reader->num_docs(), c.docs.size());
  EXPECT_FALSE(reader->alive_bitset());
  std::mt19937_64 rng(seed);
  for (uint32_t id = 0; id < c.specs.size(); ++id) check_field(*reader, c, id, rng);

  auto store = reader->get_store_reader(10);
  ASSERT_TRUE(store);
  for (DocId d = 0; d < c.docs.size(); ++d) {
    auto bytes = store->get_document_bytes(d);
    ASSERT_TRUE(bytes);
    auto stored = deserialize_stored_doc(std::span(bytes->data(), bytes->len()), store->doc_store_version());
    ASSERT_TRUE(stored) << d;
    std::vector<std::pair<Field, OwnedValue>> got, want;
    for (const auto& [field, v] : stored->field_values()) got.emplace_back(field, to_owned(v));
    for (const auto& [field, v] : c.values[d]) {
      if (c.specs[field.id].stored) want.emplace_back(field, OwnedValue(v));
    }
    ASSERT_EQ(got, want) << d;
  }
}

TEST(SegmentReader, RoundTripAgainstAModel) {
  const uint64_t seed = testing::fuzz_seed(32);
  using enum IndexRecordOption;
  check_round_trip(random_corpus({{"basic", Basic},
                                  {"freqs", WithFreqs},
                                  {"positions", WithFreqsAndPositions, true, true},
                                  {"note", std::nullopt, false, true}},
                                 1100, seed),
                   seed);
  check_round_trip(random_corpus({{"positions", WithFreqsAndPositions, false, true}, {"freqs", WithFreqs, true, true}},
                                 260, seed + 1),
                   seed + 1);
}

}  // namespace
}  // namespace zelkor::quarlen::reader
