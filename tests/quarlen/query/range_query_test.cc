// Range queries over real segments: the weight chosen per field, every
// fast field type against a brute-force model, the bound rules of IP
// addresses, the term query's answer on a fast field that is not indexed
// (and deletes by such a value), the term-dictionary range, explanations.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "quarlen/collector/index_reader.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/query/const_scorer.h"
#include "quarlen/query/range_query.h"
#include "quarlen/query/range_bounds.h"
#include "quarlen/query/range_query_fastfield.h"
#include "quarlen/query/term_query.h"

namespace zelkor::quarlen::query {
namespace {

// Field ids in the order range_schema() adds the fields. A field inserted or moved there must be
// moved here too, or terms and values go to the wrong column.
const Field kN(0), kI(1), kF(2), kD(3), kB(4), kIp(5), kT(6), kBy(7), kRawBody(8), kM(9);
using qtest::open_end;
using qtest::random_bound;
using qtest::TermBound;

// All fields except "body" are set up for fast-field access, so a range on them runs on the
// column, while a range on "body" has to walk the term dictionary. The weight tests below depend
// on that split.
Schema range_schema() {
  SchemaBuilder b;
  // Numeric fields carry no inverted index; TermQueryOnAFastFieldThatIsNotIndexed expects the "not
  // indexed" error for "n" and would break if these options turned indexing on.
  const NumericOptions fast{false, false, true, false, false};
  EXPECT_TRUE(b.add_field({"n", FieldType::u64(fast)}));
  EXPECT_TRUE(b.add_field({"i", FieldType::i64(fast)}));
  EXPECT_TRUE(b.add_field({"f", FieldType::f64(fast)}));
  DateOptions date;
  date.fast = true;
  EXPECT_TRUE(b.add_field({"d", FieldType::date(date)}));
  EXPECT_TRUE(b.add_field({"b", FieldType::boolean(fast)}));
  IpAddrOptions ip;
  ip.fast = true;
  EXPECT_TRUE(b.add_field({"ip", FieldType::ip_addr(ip)}));
  TextOptions text;
  text.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field({"t", FieldType::str(text)}));
  BytesOptions bytes;
  bytes.fast = true;
  EXPECT_TRUE(b.add_field({"by", FieldType::bytes(bytes)}));
  TextOptions body;
  // With the "raw" tokenizer the whole string becomes one term, so a term such as "berry" stands
  // for exactly the documents whose body is that word.
  body.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "raw"};
  EXPECT_TRUE(b.add_field({"body", FieldType::str(body)}));
  EXPECT_TRUE(b.add_field({"m", FieldType::u64(fast)}));
  return b.build();
}

// Only the outermost octets vary. With `first` at 255 the address sorts near the top of the space,
// with 0 near the bottom, so an order that ignored or misread the leading octet would show.
Ipv6Addr ip_ending_in(uint8_t last, uint8_t first = 0) {
  Ipv6Addr a;
  a.octets[0] = first;
  a.octets[15] = last;
  return a;
}

// One document's values; an absent optional is no value.
struct RangeDoc {
  std::optional<uint64_t> n;
  std::optional<int64_t> i;
  std::optional<double> f;
  // Whole seconds relative to the epoch, negative before it; to_compact_doc() scales them to
  // nanoseconds, and the date case of the model test scales its bounds the same way.
  std::optional<int64_t> d_secs;
  std::optional<bool> b;
  std::optional<Ipv6Addr> ip;
  std::optional<std::string> t;
  std::optional<std::string> by;
  // Written for every document, even when empty, unlike the optionals above.
  std::string body;
  // The multi-valued field: it may be empty or hold the same number twice.
  std::vector<uint64_t> m;
};

CompactDoc to_compact_doc(const RangeDoc& m) {
  CompactDoc doc;
  auto add = [&](Field f, const ReferenceValueLeaf& v) { EXPECT_TRUE(doc.append_field_value(f, v)); };
  if (m.n) add(kN, *m.n);
  if (m.i) add(kI, *m.i);
  if (m.f) add(kF, *m.f);
  if (m.d_secs) add(kD, DateTime::from_timestamp_nanos(*m.d_secs * 1'000'000'000));
  if (m.b) add(kB, *m.b);
  if (m.ip) add(kIp, *m.ip);
  if (m.t) add(kT, std::string_view(*m.t));
  if (m.by) {
    add(kBy, BytesLeaf{std::span(reinterpret_cast<const uint8_t*>(m.by->data()), m.by->size())});
  }
  add(kRawBody, std::string_view(m.body));
  for (uint64_t v : m.m) add(kM, v);
  return doc;
}

std::vector<RangeDoc> random_range_docs(std::mt19937& rng, size_t n) {
  std::vector<RangeDoc> docs(n);
  // True four times out of five, so about a fifth of the documents lack any given value and the
  // scorers have to cope with gaps in the columns.
  auto some = [&] { return rng() % 5 != 0; };
  for (RangeDoc& d : docs) {
    if (some()) d.n = rng() % 50;
    if (some()) d.i = static_cast<int64_t>(rng() % 60) - 30;
    // Multiples of 1/8 from -12.5 to 12.375. They are exact in binary, so a bound drawn from the
    // same grid can equal a stored value and tell included from excluded.
    if (some()) d.f = (static_cast<double>(rng() % 200) - 100) / 8;
    if (some()) d.d_secs = static_cast<int64_t>(rng() % 100) - 50;
    if (some()) d.b = rng() % 2 == 0;
    if (some()) d.ip = ip_ending_in(static_cast<uint8_t>(rng() % 20), static_cast<uint8_t>(rng() % 2 ? 0 : 255));
    // One letter, with or without "x": "a" < "ax" < "b", so bounds have to order a string before
    // its own extensions.
    if (some()) d.t = std::string(1, static_cast<char>('a' + rng() % 12)) + (rng() % 2 ? "x" : "");
    // Covers a zero byte and a trailing 0xff, which must sort as unsigned bytes and must not end
    // the value early.
    if (some()) d.by = std::string(1, static_cast<char>(rng() % 8)) + std::string(rng() % 2, '\xff');
    d.body = std::string(1, static_cast<char>('a' + rng() % 10));
    // Zero to three values from 0 to 39; the count is drawn once, when the loop starts.
    for (size_t k = rng() % 4; k > 0; --k) d.m.push_back(rng() % 40);
  }
  return docs;
}

// Writes the documents in one commit and opens a searcher on them. The tests treat a document's
// position in `docs` as its DocId, which holds only while everything lands in a single segment.
struct RangeIndex {
  std::optional<Index> index;
  std::optional<collector::Searcher> searcher;

  explicit RangeIndex(const std::vector<RangeDoc>& docs, const std::vector<Term>& deletes = {}) {
    auto created = IndexBuilder().schema(range_schema()).create_in_ram();
    EXPECT_TRUE(created) << created.error().to_string();
    index.emplace(std::move(*created));
    {
      auto w = indexer::writer(*index);
      EXPECT_TRUE(w) << w.error().to_string();
      for (const RangeDoc& d : docs) EXPECT_TRUE(w->add_document(to_compact_doc(d)));
      // Deletes come after all the adds and in the same commit, so they apply to every document
      // above that holds the term.
      for (const Term& t : deletes) EXPECT_TRUE(w->delete_term(t));
      auto c = w->commit();
      EXPECT_TRUE(c) << c.error().to_string();
    }
    auto r = collector::reader_builder(*index).reload_policy(collector::ReloadPolicy::Manual).try_into();
    EXPECT_TRUE(r) << r.error().to_string();
    searcher.emplace(r->searcher());
    // More than one segment would restart the ids and make segment() show only part of the
    // documents.
    EXPECT_EQ(searcher->segment_readers().size(), 1u);
  }

  const reader::SegmentReader& segment() const { return searcher->segment_reader(0); }

  // The matching documents of the weight (deleted ones included), with
  // their scores checked against `score`.
  std::set<DocId> matches(const Weight& w, Score score = 1.0f) const {
    std::set<DocId> out;
    auto done = w.for_each(segment(), [&](DocId d, Score s) {
      out.insert(d);
      EXPECT_EQ(s, score);
    });
    EXPECT_TRUE(done) << done.error().to_string();
    return out;
  }
  // Builds the weight without scoring, so matches are expected to score the default 1.0. If the
  // weight fails, the failure is recorded and an empty set returned instead of dereferencing the
  // error.
  std::set<DocId> matches(const Query& q) const {
    auto w = q.weight(ScoringMode::disabled(searcher->schema()));
    EXPECT_TRUE(w) << w.error().to_string();
    return w ? matches(**w) : std::set<DocId>{};
  }
};

// The model the queries are compared with. It uses only `<`, so numbers, strings and octet arrays
// share it; an unbounded side rejects nothing, and crossed bounds such as 20 to 10 let no value
// through.
template <class T>
bool in_bounds(const T& v, const Bound<T>& lo, const Bound<T>& hi) {
  using K = typename Bound<T>::Kind;
  if (lo.kind == K::Included && v < lo.value) return false;
  if (lo.kind == K::Excluded && !(lo.value < v)) return false;
  if (hi.kind == K::Included && hi.value < v) return false;
  if (hi.kind == K::Excluded && !(v < hi.value)) return false;
  return true;
}

RangeQuery range(TermBound lo, TermBound hi) { return RangeQuery(BoundsRange<Term>(std::move(lo), std::move(hi))); }

TEST(RangeQuery, EveryFastFieldTypeMatchesTheModel) {
  // The fixed seed makes a failing round repeatable by its number.
  std::mt19937 rng(5601);
  const std::vector<RangeDoc> docs = random_range_docs(rng, 700);
  const RangeIndex fx(docs);
  // For each field: a random value of its kind, its term, and whether a
  // document's value(s) lie between two bounds.
  size_t some_but_not_all = 0;
  // 400 rounds over 8 kinds give each field type 50 random ranges.
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const int kind = round % 8;
    std::set<DocId> want;
    std::optional<RangeQuery> q;
    // Draws both bounds, builds the query from them as terms, and fills `want` from the same
    // bounds as plain values, so query and model can differ only in how they evaluate the range.
    auto build = [&]<class T>(Field field, auto make_term, auto doc_values, T a, T b) {
      Bound<T> lo = random_bound(rng, a);
      Bound<T> hi = random_bound(rng, b);
      // A query with both ends open aborts when its weight is built, as the last test checks, so
      // such a draw gets a lower bound.
      if (lo.is_unbounded() && hi.is_unbounded()) lo = Bound<T>::included(a);
      auto term_bound = [&](const Bound<T>& b) {
        // The kind is carried over by value, since each Bound type has its own Kind; only the
        // value needs turning into a term.
        return b.is_unbounded() ? open_end() : TermBound{static_cast<TermBound::Kind>(b.kind), make_term(field, b.value)};
      };
      q.emplace(range(term_bound(lo), term_bound(hi)));
      for (DocId d = 0; d < docs.size(); ++d) {
        for (const T& v : doc_values(docs[d])) {
          // One single value must satisfy both bounds. A document with m = {5, 30} does not match
          // 10 to 20, although 5 is below the upper bound and 30 above the lower. Repeated values
          // add the document once.
          if (in_bounds(v, lo, hi)) want.insert(d);
        }
      }
    };
    // Turns an optional into a list of zero or one value, so single-valued fields go through the
    // same loop as "m".
    auto opt = [](const auto& o) {
      std::vector<std::decay_t<decltype(*o)>> out;
      if (o) out.push_back(*o);
      return out;
    };
    switch (kind) {
      case 0:
        // Bounds go up to 54 while stored values stop at 49, so some ranges begin or end beyond
        // all the data. The other kinds overshoot in a similar way.
        build(kN, Term::from_field_u64, [&](const RangeDoc& m) { return opt(m.n); }, uint64_t(rng() % 55),
              uint64_t(rng() % 55));
        break;
      case 1:
        build(kI, Term::from_field_i64, [&](const RangeDoc& m) { return opt(m.i); }, int64_t(rng() % 70) - 35,
              int64_t(rng() % 70) - 35);
        break;
      case 2:
        build(kF, Term::from_field_f64, [&](const RangeDoc& m) { return opt(m.f); },
              (double(rng() % 220) - 110) / 8, (double(rng() % 220) - 110) / 8);
        break;
      case 3:
        build(
            kD, [](Field f, int64_t s) { return Term::from_field_date(f, DateTime::from_timestamp_nanos(s * 1'000'000'000)); },
            [&](const RangeDoc& m) { return opt(m.d_secs); }, int64_t(rng() % 110) - 55, int64_t(rng() % 110) - 55);
        break;
      case 4:
        build(
            kIp, Term::from_field_ip_addr,
            [&](const RangeDoc& m) {
              // Compared as octet arrays, whose element-by-element order is the numeric order of
              // the addresses, and which is also the form the term is built from.
              std::vector<Ipv6Octets> out;
              if (m.ip) out.push_back(m.ip->octets);
              return out;
            },
            ip_ending_in(static_cast<uint8_t>(rng() % 22), rng() % 2 ? 0 : 255).octets,
            ip_ending_in(static_cast<uint8_t>(rng() % 22), rng() % 2 ? 0 : 255).octets);
        break;
      case 5:
        build(kT, Term::from_field_text, [&](const RangeDoc& m) { return opt(m.t); },
              std::string(1, char('a' + rng() % 13)), std::string(1, char('a' + rng() % 13)) + (rng() % 2 ? "x" : ""));
        break;
      case 6:
        build(kBy, Term::from_field_bytes, [&](const RangeDoc& m) { return opt(m.by); },
              std::string(1, char(rng() % 9)), std::string(1, char(rng() % 9)) + std::string(rng() % 2, '\xff'));
        break;
      default:
        // "m" is the field where a document can have several values; the documents' lists are
        // passed on as they are.
        build(kM, Term::from_field_u64, [&](const RangeDoc& m) { return m.m; }, uint64_t(rng() % 45),
              uint64_t(rng() % 45));
        break;
    }
    ASSERT_EQ(fx.matches(*q), want) << q->fmt();
    // Counts rounds that match something but fewer than 350 of the 700 documents. The check after
    // the loop demands more than 100 of them, so the test can't pass on mostly empty or near-total
    // ranges.
    some_but_not_all += !want.empty() && want.size() < docs.size() / 2 ? 1 : 0;
    // Counting agrees, and the pruning loop passes on the same documents
    // while the threshold stays below their score.
    auto w = q->weight(ScoringMode::disabled(fx.searcher->schema()));
    ASSERT_TRUE(w);
    // Nothing was deleted from this index, so the count must equal the model's size.
    EXPECT_EQ(*(*w)->count(fx.segment()), want.size());
    std::vector<DocId> pruned;
    ASSERT_TRUE((*w)->for_each_pruning(0.5f, fx.segment(), [&](DocId d, Score) {
      pruned.push_back(d);
      // The callback returns the new threshold. The first two documents leave it at 0.5; the third
      // raises it to 1.0, the score of every match, so the two loops must also agree on what
      // happens from there.
      return pruned.size() < 3 ? 0.5f : 1.0f;
    }));
    // The reference: the generic pruning loop run over the plain scorer, against which the
    // weight's own loop must give the same documents in the same order.
    std::vector<DocId> literal;
    auto s = (*w)->scorer(fx.segment(), 1.0f);
    ASSERT_TRUE(s);
    ASSERT_TRUE(for_each_pruning_scorer(0.5f, **s, [&](DocId d, Score) {
      literal.push_back(d);
      return literal.size() < 3 ? 0.5f : 1.0f;
    }));
    EXPECT_EQ(pruned, literal);
  }
  EXPECT_GT(some_but_not_all, 100u);
}

// Documents 0 to 4 hold ::, ::1, ::2, the last address but one and the last. An excluded bound at
// either end has no neighbour to step to; if the step wrapped around, the range could match
// everything instead of nothing.
TEST(RangeQuery, IpAddressBoundsAtBothEnds) {
  Ipv6Addr last;
  last.octets.fill(0xff);
  Ipv6Addr almost_last = last;
  almost_last.octets[15] = 0xfe;
  const std::vector<Ipv6Addr> values = {ip_ending_in(0), ip_ending_in(1), ip_ending_in(2), almost_last, last};
  std::vector<RangeDoc> docs(values.size());
  for (size_t k = 0; k < values.size(); ++k) docs[k].ip = values[k];
  const RangeIndex fx(docs);
  auto t = [](const Ipv6Addr& a) { return Term::from_field_ip_addr(kIp, a.octets); };
  struct Case {
    const char* name;
    TermBound lo, hi;
    std::set<DocId> want;
  };
  const std::vector<Case> cases = {
      {"excluded lower at the last address", TermBound::excluded(t(last)), open_end(), {}},
      {"excluded upper at ::", open_end(), TermBound::excluded(t(ip_ending_in(0))), {}},
      {"excluded lower takes the next address", TermBound::excluded(t(ip_ending_in(0))), TermBound::included(t(ip_ending_in(2))), {1, 2}},
      {"excluded upper takes the previous address", TermBound::included(t(ip_ending_in(1))), TermBound::excluded(t(last)), {1, 2, 3}},
      {"included last address", TermBound::included(t(last)), open_end(), {4}},
      {"included ::", open_end(), TermBound::included(t(ip_ending_in(0))), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fx.matches(range(c.lo, c.hi)), c.want);
  }
  // A bound of another kind on an IP field.
  auto w =
      range(TermBound::included(t(ip_ending_in(1))), open_end()).weight(ScoringMode::disabled(fx.searcher->schema()));
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->scorer(fx.segment(), 1.0f));
}

TEST(RangeQuery, BoolFieldsAreRefused) {
  std::vector<RangeDoc> docs(3);
  docs[0].b = true;
  const RangeIndex fx(docs);
  auto w = range(TermBound::included(Term::from_field_bool(kB, false)), open_end())
               .weight(ScoringMode::disabled(fx.searcher->schema()));
  // Building the weight succeeds; the bool term is turned down only when a scorer is requested for
  // a segment.
  ASSERT_TRUE(w);
  auto s = (*w)->scorer(fx.segment(), 1.0f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "An invalid argument was passed: 'Expected term with u64, i64, f64 or date, but got " +
                Term::from_field_bool(kB, false).debug() + "'");
}

TEST(RangeQuery, TermQueryOnAFastFieldThatIsNotIndexed) {
  std::vector<RangeDoc> docs(10);
  // The values become 7, 1, 2, 7, 4, 5, 7, 7, 8, 7: every third document is set to 7 and document
  // 7 has it by its own number, hence five matches.
  for (size_t k = 0; k < docs.size(); ++k) docs[k].n = k % 3 == 0 ? 7 : k;
  const RangeIndex fx(docs);
  const TermQuery q(Term::from_field_u64(kN, 7), IndexRecordOption::Basic);
  // Without scores: the documents holding 7, each scoring 1.0.
  EXPECT_EQ(fx.matches(q), (std::set<DocId>{0, 3, 6, 7, 9}));
  EXPECT_EQ(*fx.searcher->count(q), 5u);
  // With scores the field is not indexed.
  auto scored = q.weight(ScoringMode::enabled(fx.searcher->schema(), *fx.searcher));
  // Here the error comes from weight() itself, before any segment is touched.
  ASSERT_FALSE(scored);
  EXPECT_EQ(scored.error().to_string(), "Schema error: 'Field \"n\" is not indexed.'");

  // Deleting by such a value goes through the same range.
  const RangeIndex deleted(docs, {Term::from_field_u64(kN, 7)});
  // Ten documents less the five holding 7. The count for 4 further down shows that a document with
  // another value survived.
  EXPECT_EQ(deleted.segment().num_docs(), 5u);
  EXPECT_EQ(*deleted.searcher->count(q), 0u);
  EXPECT_EQ(*deleted.searcher->count(TermQuery(Term::from_field_u64(kN, 4), IndexRecordOption::Basic)), 1u);
}

TEST(RangeQuery, TermDictionaryRange) {
  std::vector<RangeDoc> docs(6);
  // The sorted dictionary is apple {0, 5}, berry {1, 3}, cherry {2}, fig {4}. "b" is not in it, so
  // a range from "b" starts at "berry".
  const char* words[] = {"apple", "berry", "cherry", "berry", "fig", "apple"};
  for (size_t k = 0; k < docs.size(); ++k) docs[k].body = words[k];
  // Documents 1 and 3 ("berry") are deleted: the scorer still sees them.
  const RangeIndex fx(docs, {Term::from_field_text(kRawBody, "berry")});
  auto t = [](const char* w) { return Term::from_field_text(kRawBody, w); };
  struct Case {
    const char* name;
    TermBound lo, hi;
    std::set<DocId> want;
  };
  const std::vector<Case> cases = {
      {"no term between the bounds", TermBound::excluded(t("cherry")), TermBound::excluded(t("fig")), {}},
      {"from a missing term", TermBound::included(t("b")), TermBound::included(t("cherry")), {1, 2, 3}},
      {"excluded ends", TermBound::excluded(t("apple")), TermBound::excluded(t("fig")), {1, 2, 3}},
      {"open upper end", TermBound::included(t("cherry")), open_end(), {2, 4}},
      {"open lower end", open_end(), TermBound::included(t("apple")), {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = range(c.lo, c.hi).weight(ScoringMode::disabled(fx.searcher->schema()));
    ASSERT_TRUE(w);
    auto s = (*w)->scorer(fx.segment(), 3.0f);
    ASSERT_TRUE(s);
    EXPECT_TRUE(scorer_is<ConstScorer>(**s));
    // With no term in range the scorer must already stand at the end, before any advance, since
    // callers read doc() first.
    if (c.want.empty()) {
      EXPECT_EQ((*s)->doc(), TERMINATED);
    }
    EXPECT_EQ(fx.matches(**w), c.want);
  }
  // Counting skips the deleted documents.
  EXPECT_EQ(*fx.searcher->count(range(open_end(), TermBound::included(t("cherry")))), 3u);
}

// The two weights describe their explanations differently, "Const" for the fast field and
// "RangeQuery" for the term dictionary, so the description also shows which one was chosen.
TEST(RangeQuery, Explanations) {
  std::vector<RangeDoc> docs(4);
  for (size_t k = 0; k < docs.size(); ++k) {
    // n is 0, 10, 20, 30, so n >= 10 takes document 2 and misses document 0; body >= "b" takes
    // document 3 and misses document 1.
    docs[k].n = k * 10;
    docs[k].body = k < 2 ? "a" : "b";
  }
  const RangeIndex fx(docs);
  const Schema& schema = fx.searcher->schema();
  auto fast = range(TermBound::included(Term::from_field_u64(kN, 10)), open_end()).weight(ScoringMode::disabled(schema));
  ASSERT_TRUE(fast);
  auto e = (*fast)->explain(fx.segment(), 2);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->description(), "Const");
  EXPECT_EQ(e->value(), 1.0f);
  auto miss = (*fast)->explain(fx.segment(), 0);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().to_string(), "An invalid argument was passed: 'Document #(0) does not match'");

  auto inverted = range(TermBound::included(Term::from_field_text(kRawBody, "b")), open_end()).weight(ScoringMode::disabled(schema));
  ASSERT_TRUE(inverted);
  e = (*inverted)->explain(fx.segment(), 3);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->description(), "RangeQuery");
  EXPECT_EQ(e->value(), 1.0f);
  miss = (*inverted)->explain(fx.segment(), 1);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().to_string(), "An invalid argument was passed: 'Document #(1) does not match'");
}

TEST(RangeQuery, WeightChoiceAndBrokenInvariants) {
  SchemaBuilder b;
  JsonObjectOptions indexed_json;
  indexed_json.indexing = TextFieldIndexing{};
  ASSERT_TRUE(b.add_field({"j", FieldType::json_object(indexed_json)}));
  const Schema schema = b.build();
  Term json = Term::from_field_text(Field(0), "x");
  json.set_type(Type::Json);
  // The explicit length is needed because of the zero byte inside: without it the view would end
  // after "a".
  json.append_bytes(std::string_view("a\0s" "x", 4));
  auto refused = range(TermBound::included(json), open_end()).weight(ScoringMode::disabled(schema));
  // The JSON field has an index but no fast column, and the refusal comes from weight(), unlike
  // the bool case, where it waits for the scorer.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "An invalid argument was passed: 'RangeQuery on JSON is only supported for fast fields currently'");

  const Schema fast = range_schema();
  // The missing bounds end the process instead of returning an error, so callers must make sure at
  // least one side is set.
  EXPECT_DEATH((void)range(open_end(), open_end()).weight(ScoringMode::disabled(fast)),
               "At least one bound must be set");
  std::vector<RangeDoc> docs(2);
  docs[0].n = 1;
  const RangeIndex fx(docs);
  // A term whose type is not its field's.
  const RangeQuery wrong(BoundsRange<Term>(TermBound::included(Term::from_field_i64(kN, 1)), open_end()));
  // The weight does not compare the term's type with the field's; the mismatch surfaces only in
  // scorer(), where the segment's column is opened, and it too ends the process.
  auto w = wrong.weight(ScoringMode::disabled(fast));
  ASSERT_TRUE(w);
  EXPECT_DEATH((void)(*w)->scorer(fx.segment(), 1.0f), "Field is of type U64, but got term of type I64");
}

}  // namespace
}  // namespace zelkor::quarlen::query
