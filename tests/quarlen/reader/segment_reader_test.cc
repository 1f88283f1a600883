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

#include "quarlen/common/test_writer.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/document/codec.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/reader/alive_sets.h"
#include "quarlen/support/log_capture.h"
#include "quarlen/support/segment_files.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::reader {
namespace {

// The tests build a Written, which holds a memory directory, an index over it and the segment's
// meta, then open it, sometimes after damaging files or changing the meta. random_corpus makes
// documents together with the postings and token counts a reader must return, and check_round_trip
// and check_field compare the two. The other tests share small_segment, whose fixed texts make
// totals predictable. Each segment gets the same id, so one segment's file body can replace the
// same file of another. The meta is kept in memory and names the delete file, so it must be
// updated before the open that should see it.
constexpr size_t kBudget = 15'000'000;

// A spec's place in its list is its field id: schema_of adds fields in order, and the corpus code
// addresses them as Field(0), Field(1) and so on. `fieldnorms` matters only together with a record
// option, because schema_of passes it inside the indexing options.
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
    // EXPECT rather than ASSERT here and in the other helpers that return a value: a fatal gtest
    // assertion compiles only in a function returning void.
    EXPECT_TRUE(b.add_field({s.name, FieldType::str(o)}));
  }
  return b.build();
}

CompactDoc doc_of(const std::vector<std::pair<Field, std::string>>& values) {
  CompactDoc d;
  for (const auto& [f, v] : values) EXPECT_TRUE(d.append_field_value(f, ReferenceValueLeaf(std::string_view(v))));
  return d;
}

using qtest::alive_except;
using qtest::recompose;

// A segment written into a memory directory, with helpers that damage or
// replace its files.
struct Written {
  // The index was created on a clone of this directory, and the tests rely on both seeing the same
  // files: `remove` deletes through `ram`, and `open` then reads through `index`.
  RamDirectory ram;
  Index index;
  // `segment()` is built from this on each call, so a test can change the meta and open again. A
  // reader opened earlier has to be reopened to take in the change.
  SegmentMeta meta;

  Segment segment() const { return index.segment(meta); }
  Result<SegmentReader> open() const { return SegmentReader::open(segment()); }

  std::string body(SegmentComponent c) const { return qtest::component_body(segment(), c); }
  void write_file(const std::string& path, std::string_view body) const {
    qtest::replace_file(ram, index, path, body);
  }
  void rewrite(SegmentComponent c, std::string_view body) const { write_file(segment().relative_path(c), body); }
  void remove(SegmentComponent c) const { ASSERT_TRUE(ram.delete_file(segment().relative_path(c))); }
  // Records `deleted` in a delete file of the given opstamp and in the meta.
  void delete_docs(const std::vector<DocId>& deleted, uint64_t opstamp) {
    // Starts with every document alive and clears the deleted ones: {1, 3} of 6 leaves 4. The ids
    // must be distinct and below max_doc, because the list's length becomes the recorded count; an
    // id given twice would be counted twice but cleared once.
    BitSet alive = BitSet::with_max_value_and_full(meta.max_doc());
    for (DocId d : deleted) alive.remove(d);
    // Has to come before write_file below: the delete file's path is taken from the meta and
    // contains the opstamp, ending in ".2.del" for opstamp 2.
    meta = meta.with_delete_meta(static_cast<uint32_t>(deleted.size()), opstamp);
    // The log is shared with the writer, so the serialized bytes can still be read from it once
    // the writer has been used.
    auto log = std::make_shared<qtest::WriterLog>();
    qtest::TestWriter out(log);
    ASSERT_TRUE(alive.serialize(out));
    write_file(meta.relative_path(SegmentComponent::Delete), log->bytes);
  }
};

// Writes `docs` in order, so that docs[i] is read back as document i; the corpus model and the
// fixed texts of small_segment both count on this numbering.
Written write_segment(const Schema& schema, const std::vector<CompactDoc>& docs) {
  RamDirectory ram;
  auto index = IndexBuilder().schema(schema).create(ram.box_clone());
  EXPECT_TRUE(index) << index.error().debug();
  // The segment is registered with a max_doc of 0 since it holds nothing yet; the meta returned at
  // the end carries the real count. The id is fixed so that tests can work out file names, as
  // DamagedFilesTable does.
  Segment fresh = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({7}), 0, {}}));
  auto w = indexer::SegmentWriter::for_segment(kBudget, fresh);
  EXPECT_TRUE(w) << w.error().debug();
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(w->add_document(i, docs[i]));
  auto ops = std::move(*w).finalize();
  EXPECT_TRUE(ops) << ops.error().debug();
  return Written{std::move(ram), std::move(*index), fresh.meta().with_max_doc(static_cast<uint32_t>(docs.size()))};
}

// ---- round trip against a model ----

struct Occurrence {
  DocId doc;
  // Word indexes within the document's text, ascending. Their number is the expected term
  // frequency.
  std::vector<uint32_t> positions;
};

// What was written and what must come back. The outer keys are field ids, that is, indexes into
// `specs`.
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
  // Zero is the right count for a document that lacks the field, so the `continue` below can leave
  // the entry alone.
  for (uint32_t id = 0; id < c.specs.size(); ++id) c.tokens[id].assign(num_docs, 0);
  for (DocId d = 0; d < num_docs; ++d) {
    std::vector<std::pair<Field, std::string>> values;
    for (uint32_t id = 0; id < c.specs.size(); ++id) {
      if (unit(rng) < 0.1) continue;
      std::vector<std::string> words;
      // Six texts in ten get 1 to 5 words, the others 20 to 119, before "every" and "heavy" are
      // added.
      const size_t len = unit(rng) < 0.6 ? 1 + rng() % 5 : 20 + rng() % 100;
      // A uniform exponent makes low numbers common: 0.75 gives 400^0.75 = 89.4 and so "t89",
      // while exponents up to about 0.116 all give "t1". The highest term is "t399".
      for (size_t i = 0; i < len; ++i) words.push_back("t" + std::to_string(static_cast<int>(std::pow(400.0, unit(rng)))));
      // The modulus is size + 1 so that the word may also land after the last one. A document has
      // "every" with a chance of 0.9 * 0.92, about 0.83, which the frequency check at the end of
      // check_field depends on.
      if (unit(rng) < 0.92) words.insert(words.begin() + static_cast<long>(rng() % (words.size() + 1)), "every");
      if (d == num_docs / 2) words.insert(words.end(), 300, "heavy");
      std::string text;
      for (size_t i = 0; i < words.size(); ++i) {
        text += (i ? " " : "") + words[i];
        // Fields that are not indexed get no postings in the model, but their token counts and
        // values are still recorded.
        if (!c.specs[id].record) continue;
        auto& occ = c.postings[id][words[i]];
        // A repeat within one document extends the last occurrence instead of adding one. As
        // documents are visited in ascending order, the list stays sorted by doc, which the binary
        // search in check_field needs.
        if (occ.empty() || occ.back().doc != d) occ.push_back({d, {}});
        // The model takes each word as one token, which is why words are plain lower-case letters
        // and digits joined by single spaces.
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

// Compares one field with the model in turn: totals, the term list, each term's postings, seeks,
// then the field norms. `rng` is the caller's and only picks seek targets, so each field gets
// different ones.
void check_field(const SegmentReader& reader, const Corpus& c, uint32_t id, std::mt19937_64& rng) {
  const FieldSpec& spec = c.specs[id];
  SCOPED_TRACE(spec.name);
  const Field field(id);
  auto inv = reader.inverted_index(field);
  ASSERT_TRUE(inv) << inv.error().debug();
  const auto& tokens = c.tokens.at(id);
  // A field that is not indexed still gives a reader, one with no terms and the Basic option, so
  // there is nothing more to compare.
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
  // Both sides are in byte order, "t10" before "t2", so this checks the order of the stream as
  // well as its contents.
  ASSERT_EQ(keys, want_keys);

  size_t max_doc_freq = 0;
  for (const auto& [term, occs] : model) {
    SCOPED_TRACE(term);
    max_doc_freq = std::max(max_doc_freq, occs.size());
    auto info = (*inv)->terms().get(term);
    ASSERT_TRUE(info && *info);
    ASSERT_EQ((*info)->doc_freq, occs.size());
    // Asks for positions whatever the field records. The reader must then give what there is, so
    // the checks below look at `spec.record` rather than at the option requested.
    auto p = (*inv)->read_postings_from_terminfo(**info, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(p) << p.error().debug();
    for (size_t i = 0; i < occs.size(); ++i) {
      // Fresh postings already stand on their first document; advancing before reading it would
      // skip it.
      if (i > 0) {
        ASSERT_TRUE(p->advance());
      }
      ASSERT_EQ(p->doc(), occs[i].doc);
      if (has_freq(*spec.record)) {
        ASSERT_EQ(p->term_freq(), occs[i].positions.size());
      }
      std::vector<uint32_t> got;
      ASSERT_TRUE(p->append_positions_with_offset(0, got));
      // For a field without positions the call must succeed and append nothing.
      ASSERT_EQ(got, has_positions(*spec.record) ? occs[i].positions : std::vector<uint32_t>{});
      if (has_positions(*spec.record) && i % 7 == 0) {
        // Read again: the positions reader goes back to the document's first position.
        std::vector<uint32_t> again;
        ASSERT_TRUE(p->append_positions_with_offset(5, again));
        // The offset is added to each position, so 0 and 3 read with offset 5 come back as 5 and
        // 8.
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
      // Steps run from 1 to max_doc / 3 + 1, 367 for 1100 documents, so four seeks often reach
      // past the last occurrence. The 1 keeps each target beyond the document found before, since
      // postings only move forward.
      target += 1 + static_cast<DocId>(rng() % (reader.max_doc() / 3 + 1));
      // The model's answer: with occurrences in documents 3 and 9, target 5 gives 9 and target 10
      // gives TERMINATED.
      auto it = std::lower_bound(occs.begin(), occs.end(), target,
                                 [](const Occurrence& o, DocId t) { return o.doc < t; });
      const DocId want = it == occs.end() ? TERMINATED : it->doc;
      ASSERT_EQ(*s->seek(target), want) << target;
      // The postings are used up here, and a further step must not be added to TERMINATED.
      if (want == TERMINATED) break;
      target = want;
    }
  }
  EXPECT_GE(max_doc_freq, tokens.size() * 8 / 10);  // "every" is in most documents

  auto norms = reader.get_fieldnorms_reader(field);
  // Without recorded norms the reader must answer with a schema error, not with zeros or an empty
  // reader.
  if (!spec.fieldnorms) {
    ASSERT_FALSE(norms);
    EXPECT_TRUE(norms.error().is<QuarlenError::SchemaError>());
    return;
  }
  ASSERT_TRUE(norms) << norms.error().debug();
  ASSERT_EQ(norms->num_docs(), tokens.size());
  // Norms are stored as ids, so the model's token count goes through the same mapping before the
  // comparison. A document lacking the field must have the id for 0 tokens.
  for (DocId d = 0; d < tokens.size(); ++d) ASSERT_EQ(norms->fieldnorm_id(d), fieldnorm::fieldnorm_to_id(tokens[d])) << d;
}

// Checks the inverted side field by field, then decodes each stored document. No deletes are
// recorded, so max_doc and num_docs must agree and there must be no alive set.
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
    // Only stored fields are expected back, in the order the document had them; an indexed field
    // without `stored` must not show up in the store.
    for (const auto& [field, v] : c.values[d]) {
      if (c.specs[field.id].stored) want.emplace_back(field, OwnedValue(v));
    }
    ASSERT_EQ(got, want) << d;
  }
}

TEST(SegmentReader, RoundTripAgainstAModel) {
  // The seed drives both the corpus and the seek targets, so it is what a failing run needs to be
  // repeated.
  const uint64_t seed = testing::fuzz_seed(32);
  using enum IndexRecordOption;
  check_round_trip(random_corpus({{"basic", Basic},
                                  {"freqs", WithFreqs},
                                  {"positions", WithFreqsAndPositions, true, true},
                                  {"note", std::nullopt, false, true}},
                                 1100, seed),
                   seed);
  // The first corpus records norms for its indexed fields. Here "positions" has none, which takes
  // check_field through its schema error branch, and the field order differs too.
  check_round_trip(random_corpus({{"positions", WithFreqsAndPositions, false, true}, {"freqs", WithFreqs, true, true}},
                                 260, seed + 1),
                   seed + 1);
}

// ---- per-field readers, fieldnorms and alive sets ----

const Field kTitle(0), kBody(1), kEmpty(2), kNote(3);

// Title and body have three words in each document, "empty" never gets a value and "note" is
// stored only. Several tests hard-code numbers that follow from these texts and from the default
// of 6 documents, so changing either changes them.
Written small_segment(uint32_t num_docs = 6) {
  using enum IndexRecordOption;
  const Schema schema = schema_of({{"title", WithFreqsAndPositions, true, true},
                                   {"body", WithFreqs},
                                   {"empty", WithFreqs},
                                   {"note", std::nullopt, false, true}});
  std::vector<CompactDoc> docs;
  for (uint32_t d = 0; d < num_docs; ++d) {
    docs.push_back(doc_of({{kTitle, "hello world " + std::to_string(d)}, {kBody, "hello hello there"}, {kNote, "n"}}));
  }
  return write_segment(schema, docs);
}

TEST(SegmentReader, FieldReadersAreCachedUnlessEmpty) {
  Written w = small_segment();
  auto reader = w.open();
  ASSERT_TRUE(reader) << reader.error().debug();
  EXPECT_EQ(reader->num_docs(), 6u);
  EXPECT_FALSE(reader->delete_opstamp());
  EXPECT_EQ(reader->segment_id(), w.meta.id());

  auto title = reader->inverted_index(kTitle);
  ASSERT_TRUE(title);
  // Copies of the reader share its cache.
  const SegmentReader copy = *reader;
  // Handles are compared, not contents: equality means the copy returned the very reader that was
  // cached.
  EXPECT_EQ(*copy.inverted_index(kTitle), *title);
  // Six documents of three words each.
  EXPECT_EQ((*title)->total_num_tokens(), 18u);

  // A field no document had, and a field that is not indexed: empty readers, made anew each time.
  struct Case {
    Field field;
    IndexRecordOption option;
  };
  // Has to exist before the calls below, whose warnings it collects.
  qtest::LogCapture warnings;
  for (auto [field, option] : {Case{kEmpty, IndexRecordOption::WithFreqs}, Case{kNote, IndexRecordOption::Basic}}) {
    auto a = reader->inverted_index(field);
    auto b = reader->inverted_index(field);
    ASSERT_TRUE(a && b);
    // Both handles are alive at this point, so being unequal proves two separate readers rather
    // than a reused address.
    EXPECT_NE(*a, *b) << field.id;
    EXPECT_EQ((*a)->record_option(), option);
    EXPECT_EQ((*a)->terms().num_terms(), 0u);
    EXPECT_EQ((*a)->total_num_tokens(), 0u);
    // An unknown term is a successful lookup with nothing in it: the first star unwraps the
    // result, and the optional inside is empty.
    EXPECT_FALSE(*(*a)->terms().get("hello"));
  }
  // Only the field that is not indexed is reported, once per call.
  EXPECT_EQ(warnings.messages("quarlen::index::segment_reader"),
            (std::vector<std::string>(2, "Field \"note\" does not seem indexed.")));

  // Positions asked of a field without them: none, and frequencies still there.
  auto body = reader->inverted_index(kBody);
  ASSERT_TRUE(body);
  auto info = (*body)->terms().get("hello");
  ASSERT_TRUE(info && *info);
  auto p = (*body)->read_postings_from_terminfo(**info, IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(p);
  // "hello" occurs twice in "hello hello there".
  EXPECT_EQ(p->term_freq(), 2u);
  std::vector<uint32_t> positions;
  ASSERT_TRUE(p->append_positions_with_offset(0, positions));
  EXPECT_TRUE(positions.empty());

  auto norms = reader->get_fieldnorms_reader(kNote);
  ASSERT_FALSE(norms);
  EXPECT_EQ(norms.error().to_string(),
            "Schema error: 'Field norm not found for field \"note\". Was the field set to record norm during "
            "indexing?'");
}

TEST(SegmentReader, DeletesAndCustomAliveSets) {
  Written w = small_segment();
  // A deletes record of 0 documents names no file.
  w.meta = w.meta.with_delete_meta(0, 4);
  auto none = w.open();
  ASSERT_TRUE(none) << none.error().debug();
  EXPECT_EQ(none->num_docs(), 6u);
  EXPECT_FALSE(none->alive_bitset());

  // Replaces the empty deletes record with one of two documents at opstamp 9, and this time a file
  // is written for it.
  w.delete_docs({1, 3}, 9);
  auto deleted = w.open();
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_EQ(deleted->num_docs(), 4u);
  EXPECT_EQ(deleted->delete_opstamp(), 9u);
  for (DocId d = 0; d < 6; ++d) EXPECT_EQ(deleted->is_deleted(d), d == 1 || d == 3) << d;

  // A custom set is combined with the segment's own deletes: 1 and 3 from the file, 3 and 4 from
  // the set. Document 3 counts once, so 6 - 3 = 3 stay alive.
  auto both = SegmentReader::open_with_custom_alive_set(w.segment(), alive_except(6, {3, 4}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->num_docs(), 3u);
  EXPECT_TRUE(both->is_deleted(4));

  Written plain = small_segment();
  auto custom = SegmentReader::open_with_custom_alive_set(plain.segment(), alive_except(6, {0}));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->num_docs(), 5u);
  EXPECT_TRUE(custom->is_deleted(0));

  // The set must cover exactly max_doc documents; 7 against 6 is the caller's mistake and so an
  // InvalidArgument, not corruption.
  auto wrong_size = SegmentReader::open_with_custom_alive_set(plain.segment(), alive_except(7, {}));
  ASSERT_FALSE(wrong_size);
  EXPECT_TRUE(wrong_size.error().is<QuarlenError::InvalidArgument>());
}

TEST(SegmentReader, MissingFiles) {
  // These files are needed already at open, before any field is asked for. Each round uses a new
  // segment, so only one file is missing at a time.
  for (auto c : {SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings,
                 SegmentComponent::FastFields, SegmentComponent::FieldNorms}) {
    Written w = small_segment();
    w.remove(c);
    auto r = w.open();
    ASSERT_FALSE(r) << static_cast<int>(c);
    const auto* e = r.error().get_if<OpenReadError>();
    ASSERT_TRUE(e) << r.error().debug();
    EXPECT_TRUE(e->is<OpenReadError::FileDoesNotExist>()) << r.error().debug();
  }
  // Without .pos the segment opens; a field with postings then lacks its positions stream.
  Written w = small_segment();
  w.remove(SegmentComponent::Positions);
  auto r = w.open();
  ASSERT_TRUE(r) << r.error().debug();
  auto title = r->inverted_index(kTitle);
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error().to_string(),
            "Data corrupted: 'Data corruption: Failed to open field \"title\"'s positions in the composite file. Has "
            "the schema been modified?.'");
  // A deletes record whose file is gone.
  Written d = small_segment();
  // A count of 1 makes the meta name a delete file, unlike the count of 0 in the test above, and
  // none is written here.
  d.meta = d.meta.with_delete_meta(1, 3);
  auto no_del = d.open();
  ASSERT_FALSE(no_del);
  EXPECT_TRUE(no_del.error().is<OpenReadError>()) << no_del.error().debug();
}

// ---- damaged segments ----

TEST(SegmentReader, DamagedFilesTable) {
  // `damage` gets a sound six-document segment and may change its files, its meta or both. Leaving
  // `file` or `text` empty drops that check.
  struct Case {
    const char* name;
    std::function<void(Written&)> damage;
    QuarlenErrorKind kind;
    std::string file;  // the file a DataCorruption names, or ""
    std::string text;  // part of the error's display text
  };
  // Must be the id write_segment uses, since the expected file names start with it.
  const std::string id = SegmentId::from_bytes({7}).uuid_string();
  // The number of fields in small_segment's schema, which recompose needs to go through a
  // composite file's sections.
  const uint32_t kFields = 4;
  const std::vector<Case> cases = {
      {"fieldnorm section one byte short",
       [&](Written& w) {
         w.rewrite(SegmentComponent::FieldNorms,
                   recompose(w.body(SegmentComponent::FieldNorms), kFields, [](uint32_t f, std::optional<std::string>& s) {
                     if (f == kBody.id) s->pop_back();
                   }));
       },
       QuarlenErrorKind::DataCorruption, id + ".fieldnorm", "fieldnorms of field \"body\" hold 5 documents, the segment 6"},
      {"delete file with another max_value",
       [](Written& w) {
         // A delete file made for 7 documents is put under the name the 6-document segment
         // expects. Both use opstamp 2 and the shared id, so only the contents disagree.
         Written bigger = small_segment(7);
         bigger.delete_docs({0}, 2);
         w.meta = w.meta.with_delete_meta(1, 2);
         w.write_file(w.meta.relative_path(SegmentComponent::Delete),
                      bigger.body(SegmentComponent::Delete));
       },
       QuarlenErrorKind::DataCorruption, id + ".2.del", "bitset covers 7 documents, the segment 6"},
      {"delete file with too few words",
       [](Written& w) {
         w.meta = w.meta.with_delete_meta(1, 2);
         w.write_file(w.meta.relative_path(SegmentComponent::Delete), std::string{6, 0, 0, 0, 1, 2, 3});
       },
       QuarlenErrorKind::DataCorruption, id + ".2.del", ""},
      {"store ending at another document",
       [](Written& w) { w.rewrite(SegmentComponent::Store, small_segment(5).body(SegmentComponent::Store)); },
       QuarlenErrorKind::DataCorruption, id + ".store", "the doc store ends at document 5, the segment holds 6"},
      {"composite table length past the file",
       [](Written& w) {
         std::string idx = w.body(SegmentComponent::Postings);
         // This byte belongs to the table length at the end of the file; raised to 0x7f, the
         // length claims more than the file holds.
         idx[idx.size() - 2] = '\x7f';
         w.rewrite(SegmentComponent::Postings, idx);
       },
       QuarlenErrorKind::IoError, "", ""},
      {"no term dictionary for a field with postings",
       [&](Written& w) {
         w.rewrite(SegmentComponent::Terms,
                   recompose(w.body(SegmentComponent::Terms), kFields, [](uint32_t f, std::optional<std::string>& s) {
                     // Drops the section while the title's postings stay. A field lacking both
                     // would pass as empty, so it is the mismatch that counts as corruption.
                     if (f == kTitle.id) s.reset();
                   }));
       },
       QuarlenErrorKind::DataCorruption, "",
       "Failed to open field \"title\"'s term dictionary in the composite file. Has the schema been modified?"},
      {"token count cut short",
       [&](Written& w) {
         w.rewrite(SegmentComponent::Postings,
                   recompose(w.body(SegmentComponent::Postings), kFields, [](uint32_t f, std::optional<std::string>& s) {
                     // Five bytes are too few for the token count at the front of the section, so
                     // reading it fails before any term is looked up.
                     if (f == kTitle.id) s->resize(5);
                   }));
       },
       QuarlenErrorKind::IoError, "", "failed to fill whole buffer"},
      {"postings cut inside the last term",
       [&](Written& w) {
         w.rewrite(SegmentComponent::Postings,
                   recompose(w.body(SegmentComponent::Postings), kFields, [](uint32_t f, std::optional<std::string>& s) {
                     // One missing byte leaves the last term's range ending past the data. The 35
                     // here and the 25 in the next case hold for the default six documents.
                     if (f == kTitle.id) s->pop_back();
                   }));
       },
       QuarlenErrorKind::IoError, "", "lies outside the field's 35 postings bytes"},
      {"positions cut inside the last term",
       [&](Written& w) {
         w.rewrite(SegmentComponent::Positions,
                   recompose(w.body(SegmentComponent::Positions), kFields, [](uint32_t f, std::optional<std::string>& s) {
                     if (f == kTitle.id) s->pop_back();
                   }));
       },
       QuarlenErrorKind::IoError, "", "lies outside the field's 25 positions bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w = small_segment();
    c.damage(w);
    // Open, then read every term of the title field with its positions.
    auto error = [&]() -> std::optional<QuarlenError> {
      auto reader = w.open();
      if (!reader) return reader.error();
      auto inv = reader->inverted_index(kTitle);
      if (!inv) return inv.error();
      // Goes through all terms because the cut files damage only the last one. The postings are
      // not walked: the ranges must be refused when the postings are created.
      for (uint64_t ord = 0; ord < (*inv)->terms().num_terms(); ++ord) {
        auto info = (*inv)->terms().term_info_from_ord(ord);
        if (!info) return info.error();
        auto p = (*inv)->read_postings_from_terminfo(*info, IndexRecordOption::WithFreqsAndPositions);
        if (!p) return p.error();
      }
      return std::nullopt;
    }();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->debug();
    if (!c.file.empty()) {
      const auto* corruption = error->get_if<DataCorruption>();
      ASSERT_TRUE(corruption && corruption->filepath);
      EXPECT_EQ(corruption->filepath->string(), c.file);
    }
    // An empty `text` is found at index 0, so cases without one pass here.
    EXPECT_NE(error->to_string().find(c.text), std::string::npos) << error->to_string();
  }
}

TEST(InvertedIndexReader, TermInfoRangesOutsideTheFieldAreRefused) {
  Written w = small_segment();
  auto reader = w.open();
  ASSERT_TRUE(reader);
  auto title = reader->inverted_index(kTitle);
  ASSERT_TRUE(title);
  auto info = (*title)->terms().get("hello");
  ASSERT_TRUE(info && *info);
  struct Case {
    const char* name;
    TermInfo::Range postings;
    TermInfo::Range positions;
  };
  // `far` is well formed but starts at 1 GiB, beyond anything this segment holds; `reversed` ends
  // before it starts.
  const TermInfo::Range far{1u << 30, (1u << 30) + 4}, reversed{4, 2};
  for (const Case& c : {Case{"postings past the data", far, (*info)->positions_range},
                        Case{"postings reversed", reversed, (*info)->positions_range},
                        Case{"positions past the data", (*info)->postings_range, far}}) {
    // Each case begins with the valid info for "hello" and spoils one range, so the error can only
    // come from that one.
    TermInfo bad = **info;
    bad.postings_range = c.postings;
    bad.positions_range = c.positions;
    auto p = (*title)->read_postings_from_terminfo(bad, IndexRecordOption::WithFreqsAndPositions);
    ASSERT_FALSE(p) << c.name;
    const auto* io = p.error().get_if<IoError>();
    ASSERT_TRUE(io) << c.name;
    EXPECT_EQ(io->kind(), IoErrorKind::InvalidData) << c.name;
  }
  // Without positions requested, the positions range is not read.
  TermInfo no_positions = **info;
  no_positions.positions_range = far;
  EXPECT_TRUE((*title)->read_postings_from_terminfo(no_positions, IndexRecordOption::WithFreqs));
}

// Every component of a small segment with random bytes changed: opening and
// reading everything either works or fails with an error, never reads
// outside the files.
TEST(SegmentReader, MutatedFilesFailCleanly) {
  const uint64_t iters = testing::fuzz_iters(600);
  std::mt19937_64 rng(testing::fuzz_seed(3232));
  Written w = small_segment(40);
  const std::vector<SegmentComponent> components = {SegmentComponent::Terms,      SegmentComponent::Store,
                                                    SegmentComponent::Postings,   SegmentComponent::Positions,
                                                    SegmentComponent::FastFields, SegmentComponent::FieldNorms};
  std::vector<std::string> originals;
  // Kept so that each round starts from intact files; the rewrite at the end of the loop puts the
  // original back, and damage never adds up.
  for (auto c : components) originals.push_back(w.body(c));
  size_t opened = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    const size_t which = rng() % components.size();
    std::string body = originals[which];
    // The edits below take a remainder by the body's size, which must not be 0.
    if (body.empty()) continue;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % body.size();
      if (rng() % 8 == 0) {
        // One edit in eight cuts the file. `at` can be 0, which leaves nothing for further edits
        // and ends them.
        body.resize(at);
        if (body.empty()) break;
      } else {
        body[at] = static_cast<char>(rng() % 3 == 0 ? 0xff : rng());
      }
    }
    w.rewrite(components[which], body);
    // Failing to open is an accepted outcome, and so are the errors below; the results of reading
    // are not compared with anything.
    if (auto reader = w.open()) {
      ++opened;
      for (uint32_t f = 0; f < 4; ++f) {
        (void)reader->get_fieldnorms_reader(Field(f));
        auto inv = reader->inverted_index(Field(f));
        if (!inv) continue;
        for (uint64_t ord = 0; ord < (*inv)->terms().num_terms(); ++ord) {
          auto info = (*inv)->terms().term_info_from_ord(ord);
          // A term info that cannot be read ends this field, whereas unreadable postings skip just
          // their term.
          if (!info) break;
          auto p = (*inv)->read_postings_from_terminfo(*info, IndexRecordOption::WithFreqsAndPositions);
          if (!p) continue;
          std::vector<uint32_t> positions;
          // Intact postings hold at most 40 documents; the cap bounds the work when damage makes
          // them seem much longer.
          for (int n = 0; n < 200 && p->doc() != TERMINATED; ++n) {
            // A damaged frequency may be huge, and appending that many positions would take memory
            // to match. Such documents are passed over but the walk goes on.
            if (p->term_freq() < 10'000) {
              positions.clear();
              if (!p->append_positions_with_offset(0, positions)) break;
            }
            if (!p->advance()) break;
          }
        }
      }
      if (auto store = reader->get_store_reader(2)) {
        for (DocId d = 0; d < reader->max_doc(); ++d) (void)store->get_document_bytes(d);
      }
    }
    w.rewrite(components[which], originals[which]);
  }
  // If no damaged segment ever opened, the reading code above would not have been tested at all.
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::reader
