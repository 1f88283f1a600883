// Fast-field columns through a merge, end to end: random documents with
// fast fields of every type (a JSON field, indexed too, among them) added
// through the index writer in several commits, some deleted by an indexed
// id and some by a value of a field that is only fast, then the committed
// segments merged by the index merger in their listed order and shuffled,
// with and without deletes. Every column of every source and of the merged segment
// reads back the model's values in document order.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarlen/index/index.h"
#include "quarlen/support/fast_columns.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/indexer/merger.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::indexer {
namespace {

using columnar::ColumnType;
using ftest::ids_of;
using ftest::print;
using ftest::Rows;

// Keeps every segment apart, so the test chooses what is merged.
class NoMerges final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMerges"; }
  // With no candidates offered, the updater has nothing to merge, and the test can count on one
  // segment per commit.
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override { return {}; }
};

struct Fields {
  Field id, grp, title, words, u, i, f, ok, when, blob, addr, cat, j;
};

// Besides returning the schema this fills `f` with the field handles, so it has to run before
// random_doc or a delete term uses them.
Schema columns_schema(Fields& f) {
  SchemaBuilder b;
  // Indexed so that a delete by id finds its documents through the postings, and fast so that
  // ids_of can read back which document sits at which position.
  f.id = *b.add_field({"id", FieldType::u64(NumericOptions{.indexed = true, .fast = true})});
  // Without an index there are no postings for grp, so a delete by its term has to find the
  // documents through the column.
  f.grp = *b.add_field({"grp", FieldType::u64(NumericOptions{.fast = true})});
  TextOptions title;
  title.fast = FastFieldTextOptions::is_enabled(true);
  title.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  f.title = *b.add_field({"title", FieldType::str(title)});
  TextOptions words;
  // This column holds tokens and not the whole text: "Ant,Dog" is stored as the two values "ant"
  // and "dog". The title column above keeps its text whole and in its case.
  words.fast = FastFieldTextOptions::enabled_with_tokenizer("default");
  f.words = *b.add_field({"words", FieldType::str(words)});
  f.u = *b.add_field({"u", FieldType::u64(NumericOptions{.fast = true})});
  f.i = *b.add_field({"i", FieldType::i64(NumericOptions{.indexed = true, .fast = true})});
  f.f = *b.add_field({"f", FieldType::f64(NumericOptions{.fast = true})});
  f.ok = *b.add_field({"ok", FieldType::boolean(NumericOptions{.fast = true})});
  f.when = *b.add_field({"when", FieldType::date(DateOptions{.fast = true, .precision = DateTimePrecision::Milliseconds})});
  f.blob = *b.add_field({"blob", FieldType::bytes(BytesOptions{.fast = true})});
  f.addr = *b.add_field({"addr", FieldType::ip_addr(IpAddrOptions{.fast = true})});
  f.cat = *b.add_field({"cat", FieldType::facet({})});
  JsonObjectOptions j;
  j.fast = FastFieldTextOptions::is_enabled(true);
  j.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  f.j = *b.add_field({"j", FieldType::json_object(j)});
  return b.build();
}

// One document of the model: its values as the columns print them, per
// column (reader name and type), and the document that adds them.
struct ColumnsDoc {
  uint64_t id = 0;
  uint64_t grp = 0;
  // A column for which the document has no value gets no entry here, and expect_columns reads that
  // as an empty row.
  std::map<std::pair<std::string, ColumnType>, std::vector<std::string>> columns;
  CompactDoc doc;
};

// The columns the test reads: the typed fields' and the JSON paths'.
const std::vector<std::pair<std::string, ColumnType>> kColumns = {
    {"id", ColumnType::U64},    {"grp", ColumnType::U64},        {"title", ColumnType::Str},
    {"words", ColumnType::Str}, {"u", ColumnType::U64},          {"i", ColumnType::I64},
    {"f", ColumnType::F64},     {"ok", ColumnType::Bool},        {"when", ColumnType::DateTime},
    {"blob", ColumnType::Bytes}, {"addr", ColumnType::IpAddr},   {"cat", ColumnType::Str},
    {"j.n", ColumnType::I64},   {"j.s", ColumnType::Str},        {"j.x.y", ColumnType::F64},
    {"j.d", ColumnType::DateTime},
};

// Builds document and expected columns side by side from one stream of draws. An added, removed or
// reordered pick changes everything that follows for the same seed, including the later documents
// and deletes.
ColumnsDoc random_doc(uint64_t id, std::mt19937_64& rng, const Fields& f) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  const std::vector<std::string> vocabulary = {"Ant", "bee", "cat", "Dog", "eel"};
  ColumnsDoc m;
  m.id = id;
  m.grp = pick(6);
  // ASSERT_TRUE needs a function returning void, which this lambda is and random_doc is not. A
  // failure leaves the lambda only, and the document is built on without that value.
  auto add = [&](Field field, const ReferenceValueLeaf& v) { ASSERT_TRUE(m.doc.append_field_value(field, v)); };
  add(f.id, id);
  m.columns[{"id", ColumnType::U64}].push_back(print(id));
  add(f.grp, m.grp);
  m.columns[{"grp", ColumnType::U64}].push_back(print(m.grp));
  if (pick(3)) {
    const std::string t = vocabulary[pick(5)] + " " + vocabulary[pick(5)];
    add(f.title, std::string_view(t));
    m.columns[{"title", ColumnType::Str}].push_back(t);
  }
  // Zero, one or two values per document, so the column is sometimes absent in a row and sometimes
  // multivalued; the order of adding is the order expected back.
  for (uint64_t n = pick(3); n > 0; --n) {
    const std::string a = vocabulary[pick(5)], b = vocabulary[pick(5)];
    const std::string text = a + "," + b;
    add(f.words, std::string_view(text));
    for (std::string w : {a, b}) {
      std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      m.columns[{"words", ColumnType::Str}].push_back(w);
    }
  }
  for (uint64_t n = pick(3); n > 0; --n) {
    // About one value in four is one of the three largest a u64 can hold, the rest are below 1000,
    // so a single column can span nearly the full range.
    const uint64_t v = pick(4) == 0 ? ~uint64_t{0} - pick(3) : pick(1000);
    add(f.u, v);
    m.columns[{"u", ColumnType::U64}].push_back(print(v));
  }
  if (pick(2)) {
    const auto v = static_cast<int64_t>(pick(2001)) - 1000;
    add(f.i, v);
    m.columns[{"i", ColumnType::I64}].push_back(print(v));
  }
  if (pick(2)) {
    // Multiples of an eighth from -25 to 24.875 are exact in binary, so the printed values compare
    // without rounding trouble.
    const double v = static_cast<double>(static_cast<int64_t>(pick(400)) - 200) / 8;
    add(f.f, v);
    m.columns[{"f", ColumnType::F64}].push_back(print(v));
  }
  // Presence and value are drawn separately, so a stored false is told apart from a missing value.
  if (pick(2)) {
    const bool v = pick(2) == 0;
    add(f.ok, v);
    m.columns[{"ok", ColumnType::Bool}].push_back(print(v));
  }
  if (pick(2)) {
    const int64_t nanos = static_cast<int64_t>(pick(20'000'000'000)) - 10'000'000'000;
    add(f.when, DateTime::from_timestamp_nanos(nanos));
    // The field has millisecond precision, so the expectation drops the rest by integer division,
    // which rounds toward zero: -1,500,000 ns becomes -1,000,000 ns and not -2,000,000. Times
    // before the epoch are in the range to test this.
    m.columns[{"when", ColumnType::DateTime}].push_back(print(DateTime::from_timestamp_nanos(nanos / 1'000'000 * 1'000'000)));
  }
  if (pick(2)) {
    // When `keep` grows, its inner vectors are moved and their heap buffers stay where they are,
    // so leaves made earlier still point at valid bytes.
    static thread_local std::vector<std::vector<uint8_t>> keep;  // the leaf borrows its bytes
    keep.push_back({static_cast<uint8_t>(pick(4)), 0, static_cast<uint8_t>(pick(256))});
    // Cuts the three bytes to a length of 0 to 3, which yields empty blobs and blobs with a zero
    // byte inside.
    keep.back().resize(pick(4));
    add(f.blob, BytesLeaf{keep.back()});
    m.columns[{"blob", ColumnType::Bytes}].emplace_back(keep.back().begin(), keep.back().end());
  }
  if (pick(2)) {
    Ipv6Addr a;
    a.octets[0] = static_cast<uint8_t>(pick(3) * 0x7f);
    a.octets[15] = static_cast<uint8_t>(pick(256));
    add(f.addr, a);
    m.columns[{"addr", ColumnType::IpAddr}].push_back(print(a));
  }
  {
    // Distinct facets, sorted within the row by their encoded bytes.
    const std::vector<std::string> facets = {"a", std::string("a\0b", 3), "b", std::string("c\0d\0e", 5)};
    std::vector<std::string> chosen;
    for (const std::string& facet : facets) {
      if (pick(3) == 0) chosen.push_back(facet);
    }
    // The facets are added in random order but expected in byte order, which shows that the column
    // sorts them within a row whatever the order of arrival.
    std::shuffle(chosen.begin(), chosen.end(), rng);
    for (const std::string& facet : chosen) add(f.cat, FacetLeaf{facet});
    std::sort(chosen.begin(), chosen.end());
    for (const std::string& facet : chosen) m.columns[{"cat", ColumnType::Str}].push_back(facet);
  }
  // If the four draws inside all fail, an empty object is still added. It must leave no trace in
  // the JSON columns.
  if (pick(3)) {
    OwnedValue::Object o;
    if (pick(2)) {
      const auto v = static_cast<int64_t>(pick(100)) - 50;
      o.emplace_back("n", OwnedValue(v));
      m.columns[{"j.n", ColumnType::I64}].push_back(print(v));
    }
    if (pick(2)) {
      const std::string s = vocabulary[pick(5)];
      o.emplace_back("s", OwnedValue(s));
      m.columns[{"j.s", ColumnType::Str}].push_back(s);
    }
    if (pick(2)) {
      // The added half keeps the number from being integral, so that it belongs to an F64 column,
      // while "n" above goes to an I64 one.
      const double v = static_cast<double>(pick(100)) + 0.5;
      o.emplace_back("x", OwnedValue(OwnedValue::Object{{"y", OwnedValue(v)}}));
      m.columns[{"j.x.y", ColumnType::F64}].push_back(print(v));
    }
    if (pick(2)) {
      const auto nanos = static_cast<int64_t>(pick(5'000'000'000));
      o.emplace_back("d", OwnedValue(DateTime::from_timestamp_nanos(nanos)));
      // Unlike the "when" field, a date inside JSON is expected back at full nanosecond precision,
      // so nothing is cut off here.
      m.columns[{"j.d", ColumnType::DateTime}].push_back(print(DateTime::from_timestamp_nanos(nanos)));
    }
    EXPECT_TRUE(m.doc.append_field_value(f.j, Value(OwnedValue(std::move(o)))));
  }
  return m;
}

// Checks every column of `reader`'s segment against the model documents
// in `order` (document d of the segment is model document order[d]).
void expect_columns(const reader::SegmentReader& reader, const std::map<uint64_t, ColumnsDoc>& model,
                    const std::vector<uint64_t>& order) {
  ASSERT_EQ(reader.max_doc(), order.size());
  for (const auto& [name, type] : kColumns) {
    SCOPED_TRACE(name);
    // Rows start out empty, and documents without a value keep them so; the comparison below then
    // also catches values that appear where none belong.
    Rows expected(order.size());
    bool any = false;
    for (size_t d = 0; d < order.size(); ++d) {
      auto it = model.at(order[d]).columns.find({name, type});
      if (it == model.at(order[d]).columns.end()) continue;
      expected[d] = it->second;
      any = true;
    }
    const auto rows = ftest::read_rows(reader.fast_fields(), name, type, reader.max_doc());
    // Typed fields always have their column; a JSON path only where a
    // document of the segment had it.
    if (!rows) {
      EXPECT_FALSE(any) << "no column";
      // rfind with start 0 matches at the beginning only, so this is a test for the prefix "j.",
      // which marks the JSON paths.
      EXPECT_EQ(name.rfind("j.", 0), 0u) << "a typed field without its column";
      continue;
    }
    for (size_t d = 0; d < order.size(); ++d) ASSERT_EQ((*rows)[d], expected[d]) << "doc " << d;
  }
}

TEST(IndexMergerColumns, WrittenByTheIndexWriterAndMergedWithAndWithoutDeletes) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Fields f;
    auto index = Index::create_in_ram(columns_schema(f));
    ASSERT_TRUE(index) << index.error().debug();
    auto w = writer(*index);
    ASSERT_TRUE(w) << w.error().debug();
    // This has to come before the first commit, or the default policy might merge segments and
    // break the count checked below.
    w->segment_updater().set_merge_policy(std::make_shared<NoMerges>());

    std::map<uint64_t, ColumnsDoc> model;
    uint64_t next_id = 0;
    const size_t commits = 2 + rng() % 4;
    for (size_t c = 0; c < commits; ++c) {
      // One to 60 documents; at least one, because a commit without documents would give no
      // segment to count.
      for (size_t n = 1 + rng() % 60; n > 0; --n) {
        ColumnsDoc m = random_doc(next_id++, rng, f);
        auto added = w->add_document(m.doc);
        ASSERT_TRUE(added) << added.error().debug();
        model.emplace(m.id, std::move(m));
      }
      ASSERT_TRUE(w->commit());
    }
    // Seeds 1 to 4 merge without deletes (stacked rows), the others with
    // some (shuffled rows).
    std::set<uint64_t> deleted;
    if (seed > 4) {
      for (int n = 0; n < 5; ++n) {
        // The same id may be drawn twice, which the set absorbs, so between one and five ids are
        // deleted here.
        const uint64_t id = rng() % next_id;
        ASSERT_TRUE(w->delete_term(Term::from_field_u64(f.id, id)));
        deleted.insert(id);
      }
      const uint64_t grp = rng() % 6;
      ASSERT_TRUE(w->delete_term(Term::from_field_u64(f.grp, grp)));
      for (const auto& [id, m] : model) {
        if (m.grp == grp) deleted.insert(id);
      }
      ASSERT_TRUE(w->commit());
    }

    auto segments = index->searchable_segments();
    ASSERT_TRUE(segments) << segments.error().debug();
    // The commit that carries the deletes brings no segment of its own, so the number is still
    // that of the document commits.
    ASSERT_EQ(segments->size(), commits);
    // The sources as the index writer left them, then the merge in the
    // listed order and in a shuffled one.
    std::map<SegmentId, std::vector<uint64_t>> ids;
    for (const Segment& s : *segments) {
      auto r = reader::SegmentReader::open(s);
      ASSERT_TRUE(r) << r.error().debug();
      // The order within a segment is read back from its id column instead of being assumed, and
      // then serves as the key to the model for the other columns.
      ids[s.id()] = ids_of(*r);
      expect_columns(*r, model, ids[s.id()]);
      for (DocId d = 0; d < r->max_doc(); ++d) {
        EXPECT_EQ(r->is_deleted(d), deleted.contains(ids[s.id()][d])) << "doc " << d;
      }
    }
    for (bool shuffled : {false, true}) {
      SCOPED_TRACE(shuffled ? "shuffled sources" : "listed sources");
      std::vector<Segment> sources = *segments;
      if (shuffled) std::shuffle(sources.begin(), sources.end(), rng);
      auto merger = IndexMerger::open(index->schema(), sources);
      ASSERT_TRUE(merger) << merger.error().debug();
      EXPECT_EQ(merger->get_doc_id_from_concatenated_data().stacked, deleted.empty());
      // The expected merged order is the live ids of the sources one after another. With ids {0,
      // 1} and {2, 3}, id 1 deleted and the sources swapped, it is 2, 3, 0.
      std::vector<uint64_t> order;
      for (const Segment& s : sources) {
        for (uint64_t id : ids[s.id()]) {
          if (!deleted.contains(id)) order.push_back(id);
        }
      }
      // The second id byte differs between the two merges of a seed, so they write to separate
      // files. The count is 0 until write returns the real one, which with_max_doc then sets for
      // the reader.
      Segment target = index->segment(index->inventory().track(
          InnerSegmentMeta{SegmentId::from_bytes({static_cast<uint8_t>(seed), shuffled ? uint8_t{2} : uint8_t{1}, 0x3c}), 0, {}}));
      auto serializer = SegmentSerializer::for_segment(target);
      ASSERT_TRUE(serializer) << serializer.error().debug();
      auto max_doc = merger->write(std::move(*serializer));
      ASSERT_TRUE(max_doc) << max_doc.error().debug();
      ASSERT_EQ(*max_doc, order.size());
      auto merged = reader::SegmentReader::open(target.with_max_doc(*max_doc));
      ASSERT_TRUE(merged) << merged.error().debug();
      expect_columns(*merged, model, order);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
