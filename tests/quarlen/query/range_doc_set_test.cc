// Range search over one fast-field column: the u64 search's bound rules,
// the window-by-window RangeDocSet against a model, and JSON number bounds
// brought to a column of another number type.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <typeinfo>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/query/all_scorer.h"
#include "quarlen/query/const_scorer.h"
#include "quarlen/query/doc_set_conformance.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/literal_range_doc_set.h"
#include "quarlen/query/range_doc_set.h"
#include "quarlen/query/range_query_fastfield.h"

namespace zelkor::quarlen::query {
namespace {

using columnar::Column;
using columnar::ColumnType;
using columnar::ValueRange;
using U64Bound = Bound<uint64_t>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A u64 column with `docs[d]` as the values of document d: Full when every
// document has one value, Optional or Multivalued otherwise.
Column<uint64_t> u64_column(const std::vector<std::vector<uint64_t>>& docs) {
  columnar::ColumnarWriter writer;
  for (uint32_t d = 0; d < docs.size(); ++d) {
    // A document with no values records nothing here, and one with several records them in order
    // under the same id; this alone decides which kind of index the column gets.
    for (uint64_t v : docs[d]) writer.record_numerical(d, "n", columnar::NumericalValue(v));
  }
  // The type is declared apart from the values, so documents that hold no value at all still go
  // through the same expectation of exactly one column below.
  writer.record_column_type("n", ColumnType::U64, false);
  auto log = std::make_shared<qtest::WriterLog>();
  qtest::TestWriter out(log);
  EXPECT_TRUE(writer.serialize(static_cast<uint32_t>(docs.size()), out));
  auto reader = columnar::ColumnarReader::open(FileSlice(log->bytes));
  EXPECT_TRUE(reader);
  auto handles = (*reader)->read_columns("n");
  EXPECT_TRUE(handles);
  EXPECT_EQ(handles->size(), 1u);
  auto column = handles->at(0).open_u64_lenient();
  EXPECT_TRUE(column);
  return std::move(*column);
}

// The position in `values` becomes the document id, and as no document is left without a value the
// column is Full.
std::vector<std::vector<uint64_t>> one_value_each(const std::vector<uint64_t>& values) {
  std::vector<std::vector<uint64_t>> docs;
  for (uint64_t v : values) docs.push_back({v});
  return docs;
}

// A doc set stands on its first document from construction, so the loop reads doc() before it
// advances; starting with advance() would lose that document. The set is exhausted afterwards.
std::vector<DocId> drain(DocSet& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

// The documents having a value in [lo, hi].
std::set<DocId> model_docs(const std::vector<std::vector<uint64_t>>& docs, uint64_t lo, uint64_t hi) {
  // A set, so a document with several matching values is counted once, as the doc set must hand it
  // out.
  std::set<DocId> out;
  for (uint32_t d = 0; d < docs.size(); ++d) {
    for (uint64_t v : docs[d]) {
      if (v >= lo && v <= hi) out.insert(d);
    }
  }
  return out;
}

TEST(SearchOnU64, BoundRules) {
  // Values 10, 20, .., 100 in documents 0 .. 9.
  std::vector<uint64_t> values;
  for (uint64_t v = 10; v <= 100; v += 10) values.push_back(v);
  const auto docs = one_value_each(values);
  // The outcome is judged by the concrete scorer and not just by its documents: Empty and All are
  // settled from the bounds and the column's smallest and largest value, while Docs needs a search
  // of the values.
  enum class Kind { Empty, All, Docs };
  struct Case {
    const char* name;
    U64Bound lower, upper;
    Score boost;
    Kind kind;
    std::vector<DocId> want;
  };
  // Excluded bounds move inward by one: excluded 0 to excluded 1 becomes 1 to 0, which holds
  // nothing, and "inside" becomes 30 to 59, matching the values 30, 40 and 50 in documents 2, 3
  // and 4. An excluded maximum as lower bound and an excluded 0 as upper bound have no neighbour
  // to move to, so they are empty and must not wrap around. Excluded 10 as upper bound becomes 9,
  // just below the smallest value.
  const std::vector<Case> cases = {
      {"excluded 0 to excluded 1", U64Bound::excluded(0), U64Bound::excluded(1), 1.0f, Kind::Empty, {}},
      {"excluded u64 maximum", U64Bound::excluded(kMax), U64Bound::unbounded(), 1.0f, Kind::Empty, {}},
      {"excluded 0 upper", U64Bound::unbounded(), U64Bound::excluded(0), 1.0f, Kind::Empty, {}},
      {"unbounded lower takes the minimum", U64Bound::unbounded(), U64Bound::included(25), 1.0f, Kind::Docs, {0, 1}},
      {"unbounded upper takes the maximum", U64Bound::excluded(80), U64Bound::unbounded(), 1.0f, Kind::Docs, {8, 9}},
      {"inside", U64Bound::included(30), U64Bound::excluded(60), 1.0f, Kind::Docs, {2, 3, 4}},
      {"minimum to maximum", U64Bound::included(10), U64Bound::included(100), 1.0f, Kind::All, {}},
      {"around the whole column, boosted", U64Bound::included(0), U64Bound::included(kMax), 2.5f, Kind::All, {}},
      {"above the maximum", U64Bound::included(101), U64Bound::unbounded(), 1.0f, Kind::Empty, {}},
      {"below the minimum", U64Bound::unbounded(), U64Bound::excluded(10), 1.0f, Kind::Empty, {}},
      {"backwards", U64Bound::included(50), U64Bound::included(40), 1.0f, Kind::Empty, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scorer is used up by draining, so each case builds its own column and scorer.
    BoxedScorer s = search_on_u64_ff(u64_column(docs), c.boost, BoundsRange<uint64_t>(c.lower, c.upper));
    switch (c.kind) {
      case Kind::Empty:
        EXPECT_TRUE(scorer_is<EmptyScorer>(*s));
        break;
      case Kind::All:
        // No value is read: a match-all scorer, wrapped only to carry a boost.
        EXPECT_EQ(scorer_is<AllScorer>(*s), c.boost == 1.0f);
        // The boost replaces the constant score of 1, so 2.5 is expected whether or not a wrapper
        // carries it.
        EXPECT_EQ(s->score(), c.boost);
        EXPECT_EQ(drain(*s), (std::vector<DocId>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        break;
      case Kind::Docs:
        EXPECT_TRUE(scorer_is<ConstScorer>(*s));
        EXPECT_EQ(s->score(), c.boost);
        EXPECT_EQ(drain(*s), c.want);
        break;
    }
  }
  // Every value of a column with a document lacking one is not all
  // documents.
  std::vector<std::vector<uint64_t>> sparse = docs;
  // Document 3 loses its value 40, but the smallest and largest values stay 10 and 100. The range
  // still covers all the values, so a check of the bounds alone would wrongly add document 3.
  sparse[3].clear();
  BoxedScorer s =
      search_on_u64_ff(u64_column(sparse), 1.0f, BoundsRange<uint64_t>(U64Bound::unbounded(), U64Bound::included(100)));
  EXPECT_FALSE(scorer_is<AllScorer>(*s));
  EXPECT_EQ(drain(*s), (std::vector<DocId>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST(RangeDocSet, AboveTheMaximumIsExhaustedWithoutARead) {
  RangeDocSet<uint64_t> s(ValueRange<uint64_t>{101, 200}, u64_column(one_value_each({5, 100, 7})));
  EXPECT_EQ(s.doc(), TERMINATED);
  // TERMINATED as the next fetch position shows that no window was read; reading the window of
  // this column would have left the position at 3, its number of documents.
  EXPECT_EQ(s.fetch_from(), TERMINATED);
  conformance::expect_exhausted(s);
}

TEST(RangeDocSet, WindowsDoubleUntilTheMatch) {
  // 1,000 documents, only document 900 in the range: windows 0..128,
  // 128..384 and 384..896 load nothing; the fourth, 1,024 wide and cut at
  // the end, loads document 900.
  std::vector<uint64_t> values(1000, 1);
  values[900] = 7;
  RangeDocSet<uint64_t> s(ValueRange<uint64_t>{5, 9}, u64_column(one_value_each(values)));
  EXPECT_EQ(s.doc(), 900u);
  // The fourth window would run from 896 to 1920, so it is cut at the 1,000 documents.
  EXPECT_EQ(s.fetch_from(), 1000u);
  // The window that reaches the end of the column is not doubled again, so the width stays at
  // 1,024.
  EXPECT_EQ(s.fetch_window(), 1024u);
  // The hint is a tenth of the column's documents and the cost eight tenths; neither depends on
  // how many documents match.
  EXPECT_EQ(s.size_hint(), 100u);
  EXPECT_EQ(s.cost(), 800u);
  EXPECT_EQ(s.advance(), TERMINATED);
}

TEST(RangeDocSet, WindowsStopGrowingAtOneHundredThousand) {
  std::vector<uint64_t> values(300'000, 1);
  // Document 0 is the single match, so the advance after it has to run through all the remaining
  // windows to the end.
  values[0] = 0;
  RangeDocSet<uint64_t> s(ValueRange<uint64_t>{0, 0}, u64_column(one_value_each(values)));
  EXPECT_EQ(s.doc(), 0u);
  EXPECT_EQ(s.advance(), TERMINATED);
  // Doubling from 128 gives 65,536, and the windows up to there end at document 130,944. The next
  // doubling would give 131,072 and is capped at 100,000. The following window ends at 230,944,
  // still inside the column, so the width is held at the cap once more before the last window
  // passes 300,000.
  EXPECT_EQ(s.fetch_window(), 100'000u);
}

TEST(RangeDocSet, AFarSeekStartsSmallWindowsAtItsTarget) {
  // All documents match, so each seek lands on its target and the fetch position depends on the
  // window sizes alone.
  const auto docs = one_value_each(std::vector<uint64_t>(5000, 1));
  struct Case {
    DocId second;
    DocId want_fetch_from;  // after seeking 1128
  };
  // seek(1000) resets the window (first seek) and loads 1000..1128; the
  // window is then 256. A second seek 127 after keeps it; 128 after resets
  // it to 128 before the next fetch.
  for (const auto& [second, want] : std::vector<Case>{{1127, 1128 + 256}, {1128, 1128 + 128}}) {
    SCOPED_TRACE(second);
    RangeDocSet<uint64_t> s(ValueRange<uint64_t>{1, 1}, u64_column(docs));
    // Construction has already loaded 0..128 and doubled the window to 256, so without the reset
    // this seek would load up to 1256 and not 1128.
    EXPECT_EQ(s.seek(1000), 1000u);
    EXPECT_EQ(s.fetch_from(), 1128u);
    EXPECT_EQ(s.fetch_window(), 256u);
    EXPECT_EQ(s.seek(second), second);
    // For the first case this seek is one document on and leaves the loaded window, so it fetches
    // 1128..1384. For the second it repeats the previous target, already loaded as part of
    // 1128..1256, and fetches nothing.
    EXPECT_EQ(s.seek(1128), 1128u);
    EXPECT_EQ(s.fetch_from(), want);
  }
}

TEST(RangeDocSet, AMultivaluedDocumentIsHandedOutOnce) {
  // Documents around the first window's end hold several values in range.
  std::vector<std::vector<uint64_t>> docs(400, std::vector<uint64_t>{1});
  // Document 127 is the last of window 0..128 and 128 the first of window 128..384, while 383 and
  // 384 meet at the next border. Repeated matches inside one document must collapse, including
  // where a value out of range stands between them, as in 127 and 385.
  docs[127] = {5, 6, 1, 5};
  docs[128] = {5, 5};
  docs[383] = {6, 6, 6};
  docs[384] = {};
  docs[385] = {6, 0, 6};
  RangeDocSet<uint64_t> s(ValueRange<uint64_t>{5, 6}, u64_column(docs));
  EXPECT_EQ(drain(s), (std::vector<DocId>{127, 128, 383, 385}));
  // The other range is read through fill_buffer. Documents 127 and 385 match here as well, through
  // their values 1 and 0, so they belong to both results.
  RangeDocSet<uint64_t> buffered(ValueRange<uint64_t>{0, 1}, u64_column(docs));
  DocBuffer buf{};
  size_t n = 0;
  std::vector<DocId> got;
  while ((n = buffered.fill_buffer(buf)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  EXPECT_EQ(got.size(), 397u);  // all but 128, 383 and 384
  // The set drops repeats, so equal sizes mean that no document was handed out twice.
  EXPECT_EQ(std::set<DocId>(got.begin(), got.end()).size(), got.size());
}

TEST(RangeDocSet, ConformsToTheDocSetContract) {
  std::mt19937 rng(56);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const uint32_t n = 1 + rng() % 3000;
    const int shape = round % 3;  // full, optional, multivalued
    std::vector<std::vector<uint64_t>> docs(n);
    for (auto& d : docs) {
      // The number of values is 1 for a full column, 0 or 1 for an optional one and 0 to 3 for a
      // multivalued one.
      const size_t k = shape == 0 ? 1 : shape == 1 ? rng() % 2 : rng() % 4;
      for (size_t i = 0; i < k; ++i) d.push_back(rng() % 1000);
    }
    uint64_t lo = rng() % 1000;
    // One round in four has a narrow range of at most 20 values and the others up to 600, so both
    // sparse and dense matches occur. Since values stay below 1000, the range may also reach past
    // the largest value.
    uint64_t hi = lo + rng() % (round % 4 == 0 ? 20 : 600);
    const Column<uint64_t> column = u64_column(docs);
    // The model is computed from the plain values, so it shares no code with the column search it
    // is compared with.
    const std::set<DocId> model = model_docs(docs, lo, hi);
    conformance::check(
        [&] { return std::make_unique<RangeDocSet<uint64_t>>(ValueRange<uint64_t>{lo, hi}, column); }, model, n + 10,
        rng);
    // The u64 search answers the same documents.
    BoxedScorer s = search_on_u64_ff(column, 1.0f, BoundsRange<uint64_t>(U64Bound::included(lo), U64Bound::included(hi)));
    const std::vector<DocId> got = drain(*s);
    EXPECT_EQ(std::set<DocId>(got.begin(), got.end()), model);
  }
}

// The lazy doc set against the literal one, which reads each window whole:
// random sequences of advance, near and far seeks, seek_danger,
// fill_buffer and the count, on columns of one value, optional values and
// several values per document, whose values are random, on a line with a
// gcd, or ascending timestamps: both codecs a column's values are written
// with (bit-packed, blockwise linear). Both hand out the same documents and
// keep the same windows.
TEST(RangeDocSet, ReadsAsTheLiteralWindows) {
  std::mt19937 rng(5605);
  // Collected over all the rounds and checked at the end, so that the test cannot pass while it
  // exercises just one codec.
  std::set<std::string> codecs;  // the value readers the writer chose
  for (int round = 0; round < 45; ++round) {
    // The two shapes together repeat after nine rounds, so 45 rounds meet each of the nine
    // combinations five times.
    const int index_shape = round % 3;        // full, optional, multivalued
    const int values_shape = (round / 3) % 3;  // random, line, timestamps
    // Every fifth round may be large. As 5 and 9 share no factor, the nine large rounds, 0, 5 and
    // so on up to 40, fall on each combination of shapes once.
    const uint32_t n = 1 + rng() % (round % 5 == 0 ? 60'000 : 4000);
    SCOPED_TRACE(::testing::Message() << "round " << round << " docs " << n << " index " << index_shape
                                      << " values " << values_shape);
    std::vector<std::vector<uint64_t>> docs(n);
    uint64_t ts = 1'000'000;
    for (uint32_t d = 0; d < n; ++d) {
      const size_t k = index_shape == 0 ? 1 : index_shape == 1 ? rng() % 2 : rng() % 4;
      // The timestamp moves on for documents without values too, so values keep ascending while
      // their steps vary between 1 and 20.
      ts += 1 + rng() % 20;
      for (size_t i = 0; i < k; ++i) {
        // On the line, document 3 has 5 + 21 = 26 as its first value. With at most one value per
        // document all the differences are multiples of 7; further values of a document add 1 each
        // and break that common divisor.
        docs[d].push_back(values_shape == 0 ? rng() % 1000 : values_shape == 1 ? 5 + 7 * uint64_t{d} + i : ts + i);
      }
    }
    const Column<uint64_t> column = u64_column(docs);
    // Dereferencing gives the dynamic type of the reader. The names searched for below carry the
    // length prefix of the Itanium ABI's mangling, as in 15 for BitpackedReader, so renaming a
    // reader class means changing the string and its number here.
    const std::string reader = typeid(*column.values).name();
    for (const char* codec : {"15BitpackedReader", "21BlockwiseLinearReader"}) {
      if (reader.find(codec) != std::string::npos) codecs.insert(codec);
    }
    std::vector<uint64_t> all;
    for (const auto& d : docs) all.insert(all.end(), d.begin(), d.end());
    // Small optional or multivalued columns can end up with no value at all, and the draws below
    // would then take a remainder by zero.
    if (all.empty()) continue;
    for (int seq = 0; seq < 8; ++seq) {
      // The lower bound is a value of the column, so the range has at least one match to start
      // from.
      uint64_t lo = all[rng() % all.size()];
      // Sequences 0, 3 and 6 use a width below 50. Of the others, even ones stay below 200 and odd
      // ones below 100,000, with the width taken from a value of the column so that it follows the
      // column's scale.
      uint64_t hi = lo + (seq % 3 == 0 ? rng() % 50 : all[rng() % all.size()] % (seq % 2 == 0 ? 200 : 100'000));
      // The last sequence covers the whole u64 range, so each document with a value matches.
      if (seq == 7) lo = 0, hi = kMax;
      SCOPED_TRACE(::testing::Message() << "sequence " << seq << " range " << lo << ".." << hi);
      RangeDocSet<uint64_t> lazy(ValueRange<uint64_t>{lo, hi}, column);
      reference::LiteralRangeDocSet<uint64_t> literal(ValueRange<uint64_t>{lo, hi}, column);
      // Comparing the fetch position and the width as well as the document shows a difference in
      // reading at the step that causes it, even while both still stand on the same document.
      auto same_state = [&](const char* what) {
        ASSERT_EQ(lazy.doc(), literal.doc()) << what;
        ASSERT_EQ(lazy.fetch_from(), literal.fetch_from()) << what;
        ASSERT_EQ(lazy.fetch_window(), literal.fetch_window()) << what;
      };
      same_state("start");
      // The walk ends early once the literal set is exhausted; the state check after each step has
      // by then compared the lazy one with it.
      for (int step = 0; step < 80 && literal.doc() != TERMINATED; ++step) {
        const DocId at = literal.doc();
        const int op = static_cast<int>(rng() % 10);
        // Of ten draws, five advance, two seek near, one seeks far, one probes and one fills a
        // buffer.
        if (op < 5) {
          ASSERT_EQ(lazy.advance(), literal.advance()) << "advance";
        } else if (op < 8) {
          // Near (within a window's reset distance or just past it) or far.
          const DocId target = op == 7 ? at + static_cast<DocId>(rng() % (n + 1)) : at + static_cast<DocId>(rng() % 260);
          ASSERT_EQ(lazy.seek(target), literal.seek(target)) << "seek " << target;
        } else if (op == 8) {
          const DocId target = at + static_cast<DocId>(rng() % 300);
          ASSERT_EQ(lazy.seek_danger(target), literal.seek_danger(target)) << "seek_danger " << target;
          // Seeking the same target again before the states are compared means that the comparison
          // does not rest on where a missed probe leaves either doc set.
          ASSERT_EQ(lazy.seek(target), literal.seek(target)) << "seek after seek_danger " << target;
        } else {
          DocBuffer a{}, b{};
          const size_t na = lazy.fill_buffer(a);
          ASSERT_EQ(na, literal.fill_buffer(b)) << "fill_buffer";
          // The first `na` entries are compared, as a short fill leaves the rest of the buffer
          // unwritten.
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(na), b.begin())) << "fill_buffer";
        }
        same_state("after a step");
      }
      // The count consumes what is left, so it comes last and starts wherever the random steps
      // stopped, including at the end of the set.
      if (seq % 2 == 0) {
        ASSERT_EQ(lazy.count_including_deleted(), literal.count_including_deleted()) << "count";
        same_state("after the count");
      }
    }
    // And the lazy doc set keeps the contract against the model.
    const uint64_t lo = all[rng() % all.size()];
    const uint64_t hi = lo + rng() % 3000;
    conformance::check([&] { return std::make_unique<RangeDocSet<uint64_t>>(ValueRange<uint64_t>{lo, hi}, column); },
                       model_docs(docs, lo, hi), n + 10, rng, 4);
  }
  // Two names must have been met. A change in how the writer picks codecs, or in the data above,
  // would otherwise silently drop one reader from the test.
  EXPECT_EQ(codecs.size(), 2u) << "every codec met: " << ::testing::PrintToString(codecs);
}

TEST(JsonNumberBound, RoundsInward) {
  using C = ColumnType;
  // This is the first value above the i64 maximum; it is typed as U64 in the cases, so it stands
  // there as a plain number.
  const uint64_t two63 = uint64_t{1} << 63;
  // Bounds travel as u64 together with the type they encode, so f64 and i64 values go through
  // these conversions both in the input and in the expected result.
  auto f = [](double v) { return f64_to_u64(v); };
  auto i = [](int64_t v) { return i64_to_u64(v); };
  struct Out {
    bool empty;
    std::optional<uint64_t> included;  // none and not empty: unbounded
  };
  // `lower` says which end of the range the bound closes. It decides the rounding direction and
  // whether a bound outside the column's type excludes everything or nothing.
  struct Case {
    const char* name;
    U64Bound bound;
    Type type;
    C column;
    bool lower;
    Out want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lower bounds round up and upper bounds down, so 2.5 becomes 3 or 2, and an excluded whole
  // number moves to its neighbour. Excluded 2.5 as upper bound gives 2 and not 1, since 2 is
  // already below it. Past the column's type, 1e30 over i64 is empty as a lower bound and open as
  // an upper one. 2^53+1 has no exact f64, so it goes to 2^53+2 or 2^53. A lower 0 becomes -0.0,
  // because the encoded order puts -0.0 before +0.0.
  const std::vector<Case> cases = {
      {"2.5 lower over i64 rounds up", U64Bound::included(f(2.5)), Type::F64, C::I64, true, {false, i(3)}},
      {"2.5 upper over i64 rounds down", U64Bound::included(f(2.5)), Type::F64, C::I64, false, {false, i(2)}},
      {"-2.5 lower over i64", U64Bound::included(f(-2.5)), Type::F64, C::I64, true, {false, i(-2)}},
      {"excluded 2.0 lower over i64", U64Bound::excluded(f(2.0)), Type::F64, C::I64, true, {false, i(3)}},
      {"excluded 2.0 upper over i64", U64Bound::excluded(f(2.0)), Type::F64, C::I64, false, {false, i(1)}},
      {"excluded 2.5 upper over u64", U64Bound::excluded(f(2.5)), Type::F64, C::U64, false, {false, 2}},
      {"negative upper over u64 is empty", U64Bound::included(i(-1)), Type::I64, C::U64, false, {true, {}}},
      {"negative lower over u64 is open", U64Bound::included(i(-1)), Type::I64, C::U64, true, {false, {}}},
      {"-0.5 lower over u64 is open", U64Bound::included(f(-0.5)), Type::F64, C::U64, true, {false, {}}},
      {"-0.5 upper over u64 is empty", U64Bound::included(f(-0.5)), Type::F64, C::U64, false, {true, {}}},
      {"1e30 lower over i64 is empty", U64Bound::included(f(1e30)), Type::F64, C::I64, true, {true, {}}},
      {"1e30 upper over i64 is open", U64Bound::included(f(1e30)), Type::F64, C::I64, false, {false, {}}},
      {"-1e30 upper over i64 is empty", U64Bound::included(f(-1e30)), Type::F64, C::I64, false, {true, {}}},
      {"2^63 lower over i64 is empty", U64Bound::included(two63), Type::U64, C::I64, true, {true, {}}},
      {"2^63 upper over i64 is open", U64Bound::included(two63), Type::U64, C::I64, false, {false, {}}},
      {"excluded i64 maximum lower over u64", U64Bound::excluded(i(INT64_MAX)), Type::I64, C::U64, true,
       {false, two63}},
      {"7 over u64", U64Bound::excluded(i(7)), Type::I64, C::U64, false, {false, 6}},
      {"u64 max upper over u64 from f64 is open", U64Bound::included(f(1.9e19)), Type::F64, C::U64, false, {false, {}}},
      {"2^53+1 lower over f64 rounds up", U64Bound::included((uint64_t{1} << 53) + 1), Type::U64, C::F64, true,
       {false, f(9007199254740994.0)}},
      {"2^53+1 upper over f64 rounds down", U64Bound::included((uint64_t{1} << 53) + 1), Type::U64, C::F64, false,
       {false, f(9007199254740992.0)}},
      {"excluded 3 lower over f64", U64Bound::excluded(i(3)), Type::I64, C::F64, true,
       {false, f(std::nextafter(3.0, 4.0))}},
      {"0 lower over f64 admits -0.0", U64Bound::included(i(0)), Type::I64, C::F64, true, {false, f(-0.0)}},
      {"0 upper over f64 admits +0.0", U64Bound::included(0), Type::U64, C::F64, false, {false, f(0.0)}},
      {"NaN matches nothing", U64Bound::included(f(nan)), Type::F64, C::I64, true, {true, {}}},
      {"same type is kept", U64Bound::excluded(f(2.5)), Type::F64, C::F64, true, {false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonNumberBound got = json_number_bound(c.bound, c.type, c.column, c.lower);
    EXPECT_EQ(got.empty, c.want.empty);
    // An empty result admits no document, so its bound carries no meaning and is not compared.
    if (c.want.empty) continue;
    // This row's expected value looks the same as an unbounded one, so it is recognised by its
    // name, and the two strings must stay equal. Its bound must come back unchanged, still
    // excluded and not turned into an included neighbour.
    if (std::string_view(c.name) == "same type is kept") {
      EXPECT_EQ(got.bound, c.bound);
    } else if (c.want.included) {
      EXPECT_EQ(got.bound, U64Bound::included(*c.want.included));
    } else {
      EXPECT_TRUE(got.bound.is_unbounded());
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::query
