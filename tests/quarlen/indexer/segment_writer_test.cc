// Documents indexed in memory and finalized into a segment: the budget
// table, the document check, the six component files and what they hold,
// and failures while the files are written.

#include "quarlen/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/footer.h"
#include "quarlen/common/named_thread.h"
#include "quarlen/store/compressor_thread.h"
#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/document/codec.h"
#include "quarlen/fst/fst.h"
#include "quarlen/index/index.h"
#include "quarlen/postings/postings_test_util.h"
#include "quarlen/store/store_reader.h"
#include "quarlen/support/log_capture.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen::indexer {
namespace {

// Runs the segment writer over small in-memory documents and checks what it leaves on disk. A test
// takes a Fixture, opens a writer on its segment, adds documents and calls finalize, which
// consumes the writer and returns the opstamps of the documents it kept. The files are then read
// back: whole through `raw`, or one field's part through `section`, whose bytes go to
// `term_dictionary`, `u64_le` and the postings decoders for comparison with values worked out by
// hand. Other tests swap the fixture's directory for one that counts saves or injects errors.
constexpr size_t kBudget = 15'000'000;
// These ids must follow the order of the add_field calls in `test_schema`: `section` looks a field
// up by its id, so a field inserted in the middle of the schema shifts the ones after it.
const Field kTitle(0), kCount(1), kWhen(2), kEmpty(3), kNote(4);

// The fields differ in what they leave behind. "title" has postings, positions and stored values;
// "empty" is indexed but gets no value in these tests, which shows what a field without terms
// writes; "note" is stored and not indexed, so it must have no fieldnorms section.
Schema test_schema() {
  SchemaBuilder b;
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  title.stored = true;
  EXPECT_TRUE(b.add_field({"title", FieldType::str(title)}));
  EXPECT_TRUE(b.add_field({"count", FieldType::u64(NumericOptions{true, true, false, true, false})}));
  DateOptions when;
  when.indexed = true;
  when.fieldnorms = true;
  EXPECT_TRUE(b.add_field({"when", FieldType::date(when)}));
  TextOptions empty;
  empty.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, true, "default"};
  EXPECT_TRUE(b.add_field({"empty", FieldType::str(empty)}));
  TextOptions note;
  note.stored = true;
  EXPECT_TRUE(b.add_field({"note", FieldType::str(note)}));
  return b.build();
}

using Val = ReferenceValueLeaf;
// Values keep the order given, and a field may appear more than once; the tests rely on both to
// build documents with interleaved fields.
CompactDoc doc_of(const std::vector<std::pair<Field, Val>>& values) {
  CompactDoc d;
  for (const auto& [f, v] : values) EXPECT_TRUE(d.append_field_value(f, v));
  return d;
}
Val text(const char* s) { return Val(std::string_view(s)); }
Val date_nanos(int64_t n) { return Val(DateTime::from_timestamp_nanos(n)); }

struct Fixture {
  RamDirectory ram;
  Index index;
  Segment segment;

  // Without `dir` the index writes through a clone of `ram`, so the tests can read its files from
  // `ram`. With a `dir` of the caller's, `ram` stays empty and `raw` finds nothing; go through
  // `segment` instead. The segment id is fixed, so two fixtures name their files alike and can be
  // compared.
  static Fixture make(std::unique_ptr<Directory> dir = nullptr) {
    RamDirectory ram;
    auto index = IndexBuilder().schema(test_schema()).create(dir ? std::move(dir) : ram.box_clone());
    EXPECT_TRUE(index);
    Segment segment = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({7}), 0, {}}));
    return Fixture{std::move(ram), std::move(*index), std::move(segment)};
  }
  // Reads the file as the directory holds it, footer included, where `section` starts from the
  // body that the segment opens.
  std::vector<uint8_t> raw(SegmentComponent c) const {
    auto slice = ram.open_read(segment.relative_path(c));
    EXPECT_TRUE(slice);
    auto bytes = slice->read_all_bytes();
    return {bytes->data(), bytes->data() + bytes->len()};
  }
  // A field without a section gives an empty vector, as a section of no bytes would; pass
  // `present` to tell the two apart.
  std::vector<uint8_t> section(SegmentComponent c, Field f, bool* present = nullptr) const {
    auto body = segment.open_read(c);
    EXPECT_TRUE(body);
    auto composite = CompositeFile::open(*body);
    EXPECT_TRUE(composite);
    auto s = composite->open_read_with_idx(f.id, 0);
    if (present) *present = s.has_value();
    if (!s) return {};
    auto bytes = s->read_all_bytes();
    return {bytes->data(), bytes->data() + bytes->len()};
  }
};

TEST(SegmentWriter, BudgetTable) {
  // The rows sit on both sides of the steps. The smallest accepted budget is 24 * 1024 + 3 =
  // 24,579; the table doubles to 2048 buckets at 24 * 2048 + 3 = 49,155, while 49,154 still gives
  // 1024. From 12,582,915 on it stays at 524,288 buckets, even for a budget of 2^40.
  const std::vector<std::pair<size_t, size_t>> table = {
      {24'579, 1024},       {49'154, 1024},       {49'155, 2048},       {196'611, 8192},
      {3'145'730, 65'536},  {12'582'914, 262'144}, {12'582'915, 524'288}, {kBudget, 524'288},
      {size_t{1} << 40, 524'288},
  };
  for (auto [budget, buckets] : table) {
    auto r = compute_initial_table_size(budget);
    ASSERT_TRUE(r) << budget;
    EXPECT_EQ(*r, buckets) << budget;
  }
  auto refused = compute_initial_table_size(24'578);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory "
            "budget or lower the number of threads.'");
  // The writer must refuse the same budget itself, one byte below the smallest accepted one,
  // rather than start with no table size.
  auto f = Fixture::make();
  EXPECT_FALSE(SegmentWriter::for_segment(24'578, f.segment));
}

TEST(SegmentWriter, NewWriterCountsItsTermTableAndLittleElse) {
  auto f = Fixture::make();
  auto w = SegmentWriter::for_segment(kBudget, f.segment);
  ASSERT_TRUE(w) << w.error().debug();
  // `kBudget` gives the largest table: 524,288 buckets of 8 bytes, 4,194,304 bytes in all. What
  // the writer holds besides must fit in 64 KiB before the first document.
  const size_t table = 524'288 * 8;
  EXPECT_GE(w->mem_usage(), table);
  EXPECT_LT(w->mem_usage(), table + 64 * 1024);
  // Postings fill whole arena pages as they grow.
  CompactDoc d = doc_of({{kTitle, text("alpha beta gamma delta")}});
  // The same four terms come back in every document, so the table has no reason to grow and the
  // extra 1 MiB must come from the postings.
  for (Opstamp op = 0; op < 3000; ++op) ASSERT_TRUE(w->add_document(op, d));
  EXPECT_GE(w->mem_usage(), table + 1024 * 1024);
}

// A small table grows with the terms, and its segment is the one the
// budget's table writes, byte for byte: two writers given the same
// documents, one of a few terms (no growth) and one of thousands (many).
TEST(SegmentWriter, ASmallTermTableGrowsAndWritesTheSameSegment) {
  for (const size_t words : {3, 5000}) {
    SCOPED_TRACE(words);
    std::vector<CompactDoc> docs;
    std::vector<std::string> texts;
    for (size_t d = 0; d < 20; ++d) {
      std::string t;
      // Document d gets the numbers 8d + 21k, and 8d mod 21 differs for each d below 21, so no two
      // documents share a title term. With 3 words, documents 0, 1 and 2 hold "w0", "w8" and "w16"
      // and the other 17 are empty texts. With 5000 there are over 33,000 distinct terms.
      for (size_t w = d; w < words; w += 3) t += "w" + std::to_string(w * 7 + d) + " ";
      texts.push_back(t);
    }
    // A second loop, because the values are views into `texts`: while that vector still grows, a
    // reallocation could move the strings and leave earlier views dangling.
    for (size_t d = 0; d < texts.size(); ++d) {
      docs.push_back(doc_of({{kTitle, Val(std::string_view(texts[d]))}, {kCount, Val(uint64_t{d})}}));
    }
    // Indexed by `small`: files[0] comes from the budget's table, files[1] from the small one.
    std::vector<std::vector<uint8_t>> files[2];
    for (const bool small : {false, true}) {
      auto f = Fixture::make();
      auto w = SegmentWriter::for_segment(kBudget, f.segment, SegmentWriterOptions{.small_term_table = small});
      ASSERT_TRUE(w) << w.error().debug();
      if (small) {
        // Shows that the option took effect. At 8 bytes a bucket, 64 KiB holds fewer than 8192
        // buckets, far below the 33,000 terms of the second round, so that round has to grow the
        // table.
        EXPECT_LT(w->mem_usage(), 64 * 1024);
      }
      for (size_t d = 0; d < docs.size(); ++d) ASSERT_TRUE(w->add_document(d, docs[d]));
      ASSERT_TRUE(std::move(*w).finalize());
      for (const auto c : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::Terms,
                           SegmentComponent::FieldNorms, SegmentComponent::FastFields, SegmentComponent::Store}) {
        files[small].push_back(f.raw(c));
      }
    }
    for (size_t i = 0; i < files[0].size(); ++i) EXPECT_EQ(files[0][i], files[1][i]) << "component " << i;
  }
}

// The six files of a new segment are listed in .managed.json with one save.
TEST(SegmentWriter, ASegmentListsItsFilesWithOneSave) {
  RamDirectory ram;
  auto counts = std::make_shared<dtest::CountingDirectory::Counts>();
  auto f = Fixture::make(std::make_unique<dtest::CountingDirectory>(ram.box_clone(), counts));
  // Taken after the index exists, so that saves made while creating it don't count.
  const int before = counts->atomic_writes[".managed.json"];
  auto w = SegmentWriter::for_segment(kBudget, f.segment);
  ASSERT_TRUE(w) << w.error().debug();
  // Checked before any document is added: the files are listed when the writer is created, not
  // when it is finalized.
  EXPECT_EQ(counts->atomic_writes[".managed.json"], before + 1);
  const auto& listed = f.index.directory().meta_informations()->info.managed_paths;
  for (const auto c : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::Terms,
                       SegmentComponent::FieldNorms, SegmentComponent::FastFields, SegmentComponent::Store}) {
    EXPECT_TRUE(listed.contains(f.segment.relative_path(c))) << f.segment.relative_path(c);
  }
}

TEST(SegmentWriter, UnknownTokenizerRefusesCreation) {
  SchemaBuilder b;
  TextOptions o;
  o.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "nope"};
  // The schema and the index accept a tokenizer name that isn't registered; the error comes when a
  // writer is made for the segment.
  ASSERT_TRUE(b.add_field({"body", FieldType::str(o)}));
  auto index = Index::create_in_ram(b.build());
  ASSERT_TRUE(index);
  auto w = SegmentWriter::for_segment(
      kBudget, index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({1}), 0, {}})));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "Schema error: 'Error getting tokenizer for field: body'");
}

TEST(SegmentWriter, DocumentCheckRefusesWithoutTouchingTheSegment) {
  struct Case {
    const char* name;
    std::vector<std::pair<Field, Val>> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"u64 given text", {{kCount, text("5")}}, "Schema error: 'Expected a U64 for field \"count\"'"},
      {"date given i64", {{kWhen, Val(int64_t{3})}}, "Schema error: 'Expected a Date for field \"when\"'"},
      {"bad value after good ones",
       {{kTitle, text("good")}, {kCount, Val(uint64_t{1})}, {kCount, Val(1.5)}},
       "Schema error: 'Expected a U64 for field \"count\"'"},
      {"unknown field", {{Field(9), text("x")}}, "Schema error: 'Unknown field id 9'"},
  };
  auto f = Fixture::make();
  auto w = SegmentWriter::for_segment(kBudget, f.segment);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_document(10, doc_of({{kTitle, text("first")}})));
  // The refused documents use up opstamps 11 to 14, none of which may appear in what finalize
  // returns.
  Opstamp op = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactDoc d = doc_of(c.values);
    // The check needs just the schema and the document, so it can run without a writer;
    // add_document must then refuse with the same message.
    auto checked = SegmentWriter::check_document(test_schema(), d);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), c.error);
    auto added = w->add_document(op++, d);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().to_string(), c.error);
    // A refused document takes no doc id. The third case matters most: its bad value follows two
    // good ones, so the whole document has to be checked before anything of it is indexed.
    EXPECT_EQ(w->max_doc(), 1u);
  }
  // A text field skips values of other kinds without error.
  CompactDoc number_in_text = doc_of({{kTitle, Val(uint64_t{4})}});
  EXPECT_TRUE(SegmentWriter::check_document(test_schema(), number_in_text));
  ASSERT_TRUE(w->add_document(20, number_in_text));
  EXPECT_EQ(w->max_doc(), 2u);
  auto ops = std::move(*w).finalize();
  ASSERT_TRUE(ops) << ops.error().debug();
  EXPECT_EQ(*ops, (std::vector<Opstamp>{10, 20}));
  // Document 0 has the one token "first"; document 1 holds a number in a text field, which counts
  // as no token. A trace of the refused documents would show here, or in the zeros of "count"
  // below.
  EXPECT_EQ(f.section(SegmentComponent::FieldNorms, kTitle), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(f.section(SegmentComponent::FieldNorms, kCount), (std::vector<uint8_t>{0, 0}));
}

// Decodes the first 8 bytes, lowest byte first, and ignores the rest: 06 00 00 00 00 00 00 00
// gives 6. A shorter input makes `at` throw.
uint64_t u64_le(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(i);
  return v;
}

// The 8 bytes of a numeric term, highest first, so that byte order equals numeric order. 5 becomes
// seven zero bytes and 05; the zeros are part of the key, so it must stay a std::string and not
// pass through a C string.
std::string be_key(uint64_t v) {
  std::string out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  return out;
}

// A field's term dictionary: its term infos by ordinal and the FST.
struct TermDict {
  std::vector<TermInfo> infos;
  std::optional<fst::Fst> fst;
  size_t size() const { return infos.size(); }
  // The FST maps a key to its ordinal, which is the index into `infos`; a key that isn't in the
  // dictionary gives nullopt.
  std::optional<TermInfo> get(const std::string& key) const {
    auto ord = fst->get(key);
    EXPECT_TRUE(ord);
    if (!*ord) return std::nullopt;
    return infos.at(**ord);
  }
  uint32_t doc_freq(const std::string& key) const {
    auto info = get(key);
    return info ? info->doc_freq : 0;
  }
};

// Splits the stream from its end. The last 16 bytes start with the length of the term info store
// as a little-endian u64; the store lies before them and the FST takes all that precedes it. In a
// stream of 100 bytes with a store of 30, the FST is the first 54. The stream must hold at least
// those 16 bytes, so don't pass the empty result of a missing section.
TermDict term_dictionary(const std::vector<uint8_t>& term_stream) {
  TermDict out;
  out.infos = postings::ptest::term_infos(term_stream);
  uint64_t store_len = 0;
  for (int i = 0; i < 8; ++i) store_len |= uint64_t{term_stream[term_stream.size() - 16 + i]} << (8 * i);
  auto fst = fst::Fst::open(SharedBytes(std::vector<uint8_t>(term_stream.begin(),
                                                             term_stream.end() - 16 - static_cast<long>(store_len))));
  EXPECT_TRUE(fst);
  out.fst.emplace(std::move(*fst));
  return out;
}

TEST(SegmentWriter, FinalizedSegmentHoldsTheModel) {
  auto f = Fixture::make();
  auto w = SegmentWriter::for_segment(kBudget, f.segment);
  ASSERT_TRUE(w);
  // Between them the documents cover a negative and a positive date, repeated fields, a document
  // with no values and one whose fields come out of id order.
  const std::vector<CompactDoc> docs = {
      doc_of({{kWhen, date_nanos(-1'500'000'000)}, {kTitle, text("Hello world")}, {kCount, Val(uint64_t{5})}}),
      // Fields given as 0, 1, 0, 1: the title's values keep their order.
      doc_of({{kTitle, text("hello")},
              {kCount, Val(uint64_t{5})},
              {kTitle, text("again hello")},
              {kCount, Val(uint64_t{7})},
              {kWhen, date_nanos(2'700'000'000)}}),
      doc_of({}),
      doc_of({{kNote, text("kept, not indexed")}, {kTitle, text("World")}}),
  };
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_TRUE(w->add_document(100 + i, docs[i]));
  // Starts after the documents are added, so the list below holds the steps of finalize in the
  // order they run.
  qtest::LogCapture debug(LogLevel::Debug);
  auto ops = std::move(*w).finalize();
  ASSERT_TRUE(ops) << ops.error().debug();
  EXPECT_EQ(*ops, (std::vector<Opstamp>{100, 101, 102, 103}));
  EXPECT_EQ(debug.messages("quarlen::indexer::segment_writer"),
            (std::vector<std::string>{"remap-and-write", "fastfield-serialize", "serializer-close"}));

  // Six files, each with a valid footer; no delete file.
  for (auto c : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
                 SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store}) {
    const std::string path = f.segment.relative_path(c);
    auto slice = f.ram.open_read(path);
    ASSERT_TRUE(slice) << path;
    EXPECT_TRUE(verify_footer_crc(path, *slice)) << path;
  }
  EXPECT_FALSE(*f.ram.exists(f.segment.relative_path(SegmentComponent::Delete)));

  // The columnar file without columns: 52 bytes holding the document count.
  auto fast = f.segment.open_read(SegmentComponent::FastFields);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->len(), 52u);

  // Fieldnorms: one id per document, a section also for the field without terms.
  EXPECT_EQ(f.section(SegmentComponent::FieldNorms, kTitle), (std::vector<uint8_t>{2, 3, 0, 1}));
  EXPECT_EQ(f.section(SegmentComponent::FieldNorms, kCount), (std::vector<uint8_t>{1, 2, 0, 0}));
  EXPECT_EQ(f.section(SegmentComponent::FieldNorms, kWhen), (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(f.section(SegmentComponent::FieldNorms, kEmpty), (std::vector<uint8_t>{0, 0, 0, 0}));
  bool present = true;
  f.section(SegmentComponent::FieldNorms, kNote, &present);
  EXPECT_FALSE(present);
  // Unlike its fieldnorms, the terms and postings of a field that got no term have no section at
  // all.
  f.section(SegmentComponent::Terms, kEmpty, &present);
  EXPECT_FALSE(present);
  f.section(SegmentComponent::Postings, kEmpty, &present);
  EXPECT_FALSE(present);

  // Term dictionaries: the model's keys, document frequencies and token totals.
  auto title = term_dictionary(f.section(SegmentComponent::Terms, kTitle));
  ASSERT_EQ(title.size(), 3u);
  EXPECT_EQ(title.doc_freq("again"), 1u);
  EXPECT_EQ(title.doc_freq("hello"), 2u);
  EXPECT_EQ(title.doc_freq("world"), 2u);
  const auto title_idx = f.section(SegmentComponent::Postings, kTitle);
  // The postings section begins with the field's token total: 2 + 3 + 0 + 1 = 6.
  EXPECT_EQ(u64_le(title_idx), 6u);
  const auto hello = postings::ptest::decode_postings(title_idx, *title.get("hello"), true, true);
  EXPECT_EQ(hello.docs, (std::vector<DocId>{0, 1}));
  EXPECT_EQ(hello.tfs, (std::vector<uint32_t>{1, 2}));
  // "again hello" starts one position after "hello": positions 0 and 3.
  EXPECT_EQ(postings::ptest::decode_positions(f.section(SegmentComponent::Positions, kTitle), *title.get("hello"), 3),
            (std::vector<uint32_t>{0, 0, 3}));

  auto count = term_dictionary(f.section(SegmentComponent::Terms, kCount));
  ASSERT_EQ(count.size(), 2u);
  // 5 is in documents 0 and 1, 7 in document 1 alone, which also makes the 3 tokens checked below.
  EXPECT_EQ(count.doc_freq(be_key(5)), 2u);
  EXPECT_EQ(count.doc_freq(be_key(7)), 1u);
  EXPECT_EQ(u64_le(f.section(SegmentComponent::Postings, kCount)), 3u);

  // Dates in whole seconds, truncated toward zero: -1.5 s is -1 s, 2.7 s is 2 s.
  auto when = term_dictionary(f.section(SegmentComponent::Terms, kWhen));
  ASSERT_EQ(when.size(), 2u);
  // The key stays in nanoseconds, cut to a whole second: -1,500,000,000 becomes -1,000,000,000,
  // where rounding down would give -2,000,000,000.
  EXPECT_EQ(when.doc_freq(be_key(postings::IndexingTerm::i64_to_u64(-1'000'000'000))), 1u);
  EXPECT_EQ(when.doc_freq(be_key(postings::IndexingTerm::i64_to_u64(2'000'000'000))), 1u);

  // Stored records read back to the stored values, in document order.
  auto store_body = f.segment.open_read(SegmentComponent::Store);
  ASSERT_TRUE(store_body);
  auto reader = store::StoreReader::open(*store_body, 10);
  ASSERT_TRUE(reader);
  const Schema schema = test_schema();
  for (uint32_t d = 0; d < docs.size(); ++d) {
    auto bytes = reader->get_document_bytes(d);
    ASSERT_TRUE(bytes);
    auto stored = deserialize_stored_doc(std::span(bytes->data(), bytes->len()), reader->doc_store_version());
    ASSERT_TRUE(stored);
    std::vector<std::pair<Field, OwnedValue>> want, got;
    // The expected list keeps the document's own order, so a store that sorted or grouped values
    // by field would fail on document 1, whose titles and counts alternate, and on document 3,
    // whose note precedes its title.
    for (const auto& [field, v] : docs[d].field_values()) {
      if (schema.get_field_entry(field).field_type.is_stored()) want.emplace_back(field, to_owned(v));
    }
    for (const auto& [field, v] : stored->field_values()) got.emplace_back(field, to_owned(v));
    EXPECT_EQ(got, want) << d;
  }
}

TEST(SegmentWriter, FailuresWhileWritingFilesComeBack) {
  struct Case {
    const char* op;
    const char* suffix;
  };
  // Creating each file, and writing the files that finalize writes.
  const std::vector<Case> cases = {{"open", ".store"},    {"open", ".fast"}, {"open", ".fieldnorm"}, {"open", ".term"},
                                   {"open", ".idx"},      {"open", ".pos"},  {"write", ".fieldnorm"},
                                   {"write", ".idx"},     {"write", ".term"}, {"write", ".fast"},
                                   {"write", ".store"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.suffix);
    testing::TempDir tmp;
    auto ops = std::make_shared<dtest::FaultOps>();
    MmapDirectoryOptions options;
    options.ops = ops;
    auto dir = MmapDirectory::open(tmp.path(), options);
    ASSERT_TRUE(dir);
    auto f = Fixture::make(std::make_unique<MmapDirectory>(std::move(*dir)));
    const std::string op = c.op, suffix = c.suffix;
    // Set after the index is created, so its creation runs without faults. From here on the chosen
    // operation fails with EIO on files that end in the suffix, and the rest succeed.
    ops->inject = [op, suffix](const std::string& o, const std::string& name) {
      return o == op && name.size() > suffix.size() && name.ends_with(suffix) ? EIO : 0;
    };
    {
      // This block destroys the writer before the thread check that follows it.
      auto w = SegmentWriter::for_segment(kBudget, f.segment);
      Result<std::vector<Opstamp>> done = std::unexpected(QuarlenError::system_error("not reached"));
      // A fault may surface while the writer is created or in finalize; `done` takes the error
      // from whichever step met it. The adds between must succeed.
      if (w) {
        for (Opstamp i = 0; i < 50; ++i) {
          ASSERT_TRUE(w->add_document(i, doc_of({{kTitle, text("some words to store")}, {kCount, Val(i)}})));
        }
        done = std::move(*w).finalize();
      } else {
        done = std::unexpected(w.error());
      }
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().is<IoError>() || done.error().is<OpenWriteError>()) << done.error().debug();
    }
    // After a failure at either step, no compressor thread may be left running, or it would
    // outlive the writer and its directory.
    EXPECT_TRUE(dtest::no_thread_named(std::string(thread_name_prefix(store::kCompressorThreadName))));
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
