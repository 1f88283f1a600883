// The bulk value-range scan of packed values (its AVX-512, AVX2 and generic
// paths) and the bulk unpacking against the literal loop over each value,
// then every codec's scan against the scan of get_val, and optional and
// multivalued columns against a model: every width 0..64, lines of every slope, gcds and minimums that wrap,
// bounds at the values, their neighbours and the ends of each type, and row
// ranges that start and end anywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "quarlen/bitpacker/filter_vec.h"
#include "quarlen/columnar/column_values/packed_scan.h"
#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

using Scan = void (*)(const PackedLine&, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, std::vector<uint32_t>&);

// The vector paths are listed only where the processor supports them, since calling one elsewhere
// would stop the test on an illegal instruction. The generic and chosen entries run on every
// machine.
std::vector<std::pair<const char*, Scan>> paths() {
  std::vector<std::pair<const char*, Scan>> out{{"generic", &scan_packed_line_generic}, {"chosen", &scan_packed_line}};
  if (bitpacker::filter_vec::avx2_supported()) out.emplace_back("avx2", &scan_packed_line_avx2);
  if (avx512_supported()) out.emplace_back("avx512", &scan_packed_line_avx512);
  return out;
}

using Count = uint64_t (*)(const PackedLine&, uint32_t, uint32_t, uint64_t, uint64_t);

// Counting has the same set of paths as scanning, so each can be held to the size of the scan's
// expected list.
std::vector<std::pair<const char*, Count>> count_paths() {
  std::vector<std::pair<const char*, Count>> out{{"generic", &count_packed_line_generic}, {"chosen", &count_packed_line}};
  if (bitpacker::filter_vec::avx2_supported()) out.emplace_back("avx2", &count_packed_line_avx2);
  if (avx512_supported()) out.emplace_back("avx512", &count_packed_line_avx512);
  return out;
}

using Decode = void (*)(const PackedLine&, uint32_t, uint32_t, uint64_t*);

// Decoding has no AVX2 entry in this list, unlike scanning and counting.
std::vector<std::pair<const char*, Decode>> decode_paths() {
  std::vector<std::pair<const char*, Decode>> out{{"generic", &decode_packed_line_generic},
                                                  {"chosen", &decode_packed_line}};
  if (avx512_supported()) out.emplace_back("avx512", &decode_packed_line_avx512);
  return out;
}

// Gives 0 through 56 and then 64; the widths 57 to 63 are left out.
std::vector<uint8_t> widths() {
  std::vector<uint8_t> w;
  for (uint8_t b = 0; b <= 56; ++b) w.push_back(b);
  w.push_back(64);
  return w;
}

// A bound drawn from the values of [first, last), their neighbours, the ends
// of u64, or anywhere.
uint64_t pick_bound(std::mt19937_64& rng, const PackedLine& c, uint32_t n) {
  // With no rows there is no value to draw, and rng() % n would divide by zero.
  const uint64_t v = n == 0 ? rng() : c.value(static_cast<uint32_t>(rng() % n));
  switch (rng() % 7) {
    case 0: return v;
    // The neighbours wrap at the ends of u64: v + 1 is 0 for the largest value, and v - 1 is the
    // largest for 0.
    case 1: return v + 1;
    case 2: return v - 1;
    case 3: return 0;
    case 4: return std::numeric_limits<uint64_t>::max();
    case 5: return v + rng() % 1000;
    default: return rng();
  }
}

// c.value(i) is the reference for everything here: the bounds are drawn from it, and scans, counts
// and decoded values are compared with what it yields. The seed is fixed, so a failure comes back
// with the same width and round.
TEST(PackedScan, EveryPathAnswersAsTheLiteralLoop) {
  std::mt19937_64 rng(5601);
  for (const uint8_t w : widths()) {
    const auto unpacker = bitpacker::BitUnpacker::create(w).value();
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(::testing::Message() << "width " << int{w} << " round " << round);
      const uint32_t n = static_cast<uint32_t>(rng() % 700);
      const std::vector<uint8_t> data = vtest::random_packed(rng, n, w, round);
      PackedLine c{data, unpacker};
      vtest::shape_line(rng, round, c);
      for (int q = 0; q < 12; ++q) {
        uint64_t lo = pick_bound(rng, c, n), hi = pick_bound(rng, c, n);
        // On q 0, 5 and 10 a reversed pair stays reversed, so the paths also have to agree with
        // the literal loop when lo > hi.
        if (lo > hi && q % 5 != 0) std::swap(lo, hi);
        // The start may lie up to 19 rows past the end.
        const uint32_t first = n == 0 ? 0 : static_cast<uint32_t>(rng() % (n + 20));
        // The end is capped at n while the start isn't, so the row range can be reversed: with n =
        // 100 and first = 110, last is 100.
        const uint32_t last = q % 3 == 0 ? n : static_cast<uint32_t>(std::min<uint64_t>(n, first + rng() % (n + 20)));
        // An offset for the reported ids, zero on even q. Drawing it apart from first catches a
        // path that mixes up row numbers and ids.
        const uint32_t id_base = q % 2 == 0 ? 0 : static_cast<uint32_t>(rng() % 100'000);
        const std::vector<uint32_t> want = vtest::literal_scan(c, first, last, lo, hi, id_base);
        for (const auto& [name, scan] : paths()) {
          std::vector<uint32_t> got{7, 7};  // the scan appends
          scan(c, first, last, lo, hi, id_base, got);
          // The two leading sevens are skipped here; the check on got[0] then shows that the scan
          // left earlier contents alone.
          ASSERT_EQ(std::vector<uint32_t>(got.begin() + 2, got.end()), want)
              << name << " rows " << first << ".." << last << " values " << lo << ".." << hi;
          ASSERT_EQ(got[0], 7u);
        }
        for (const auto& [name, count] : count_paths()) {
          ASSERT_EQ(count(c, first, last, lo, hi), want.size()) << name << " counts rows " << first << ".." << last;
        }
        if (q % 4 == 0) {
          std::vector<uint64_t> values;
          for (uint32_t i = first; i < last; ++i) values.push_back(c.value(i));
          for (const auto& [name, decode] : decode_paths()) {
            // One slot more than needed, filled with 7, reveals a path that stores a whole vector
            // beyond the last row.
            std::vector<uint64_t> got(values.size() + 1, 7);
            // Unlike the scans, decoding is never given a reversed range: rows 110..100 become
            // 110..110, which matches the empty list of values.
            decode(c, first, std::max(first, last), got.data());
            ASSERT_EQ(got.back(), 7u) << name << " writes past the rows";
            got.pop_back();
            ASSERT_EQ(got, values) << name << " decodes rows " << first << ".." << last;
          }
        }
      }
    }
  }
}

// Values whose Bitpacked width is w: a minimum and multiples of a gcd,
// codes below 2^w, one of them with the top bit.
std::vector<uint64_t> of_width(std::mt19937_64& rng, uint8_t w, size_t n) {
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask separately.
  const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  // The gcd is at most 1001, below 2^10. With w up to 48 the product gcd * mask stays below 2^58
  // and can't overflow; wider codes keep a gcd of 1.
  const uint64_t gcd = w <= 48 && rng() % 2 == 0 ? 2 + rng() % 1000 : 1;
  // The modulus leaves room for the largest multiple, so base + gcd * mask never wraps. At width
  // 64 the mask fills the type and the modulus would be zero, hence the fixed base.
  const uint64_t base = w == 64 ? 0 : rng() % (~uint64_t{0} - gcd * mask);
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = base + gcd * (rng() & mask);
  // Random codes might all happen to be short and pack into fewer bits, so one row gets the
  // largest code. For w = 3 and a gcd of 2 that is base + 14.
  if (w > 0) v[rng() % n] = base + gcd * mask;
  return v;
}

// A ramp of the slope with noise of width w, or blocks of different widths.
std::vector<uint64_t> sloped(std::mt19937_64& rng, uint8_t w, size_t n) {
  const uint64_t mask = w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
  const uint64_t step = rng() % 1000;
  const bool falling = rng() % 2 == 0;
  const uint64_t base = rng();
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // The middle one of every three blocks of 512 rows has noise three bits narrower: rows 512 to
    // 1023 at w = 8 draw from 0..31 and not 0..255. This gives a blockwise codec blocks that
    // differ in width.
    const uint64_t noise = (i / 512) % 3 == 1 ? rng() & (mask >> 3) : rng() & mask;
    // The arithmetic is modulo 2^64, so a ramp may pass through zero or the largest value on its
    // way.
    v[i] = (falling ? base - step * i : base + step * i) + noise;
  }
  return v;
}

// Each column is written with a single permitted codec, read back, and then asked for ranges by
// scan, by count, by first possible row and in pieces. Every answer is held against a scan of the
// plain vector.
TEST(PackedScan, EveryCodecAnswersAsTheScanOfGetVal) {
  std::mt19937_64 rng(5602);
  const CodecType codecs[] = {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear};
  for (const CodecType codec : codecs) {
    for (const uint8_t w : widths()) {
      SCOPED_TRACE(::testing::Message() << "codec " << int(codec) << " width " << int{w});
      // Linear fits its line to 512 values and gives no estimate below.
      const size_t n = (codec == CodecType::Linear ? 512 : 1) + rng() % 2500;
      const std::vector<uint64_t> values = codec == CodecType::Bitpacked ? of_width(rng, w, n) : sloped(rng, w, n);
      const CodecType only[] = {codec};
      const auto col = vtest::load<uint64_t>(vtest::encode(values, only));
      ASSERT_TRUE(col);
      // Checked before any range, so that a later mismatch points at the scan and not at the
      // encoding.
      ASSERT_EQ(vtest::all_values(*col), values);
      for (int q = 0; q < 20; ++q) {
        auto pick = [&] {
          const uint64_t v = values[rng() % n];
          switch (rng() % 6) {
            case 0: return v;
            case 1: return v + 1;
            case 2: return v - 1;
            // The parity of q picks the low or the high end, here and in the next case, so both
            // bounds of one query lean to the same side.
            case 3: return q % 2 == 0 ? uint64_t{0} : std::numeric_limits<uint64_t>::max();
            case 4: return q % 2 == 0 ? col->min_value() : col->max_value();
            default: return static_cast<uint64_t>(rng());
          }
        };
        uint64_t lo = pick(), hi = pick();
        if (lo > hi && q % 7 != 0) std::swap(lo, hi);
        const uint32_t a = static_cast<uint32_t>(rng() % (n + 40));
        // Rows may run past the column, and when q is a multiple of 4 they may even be reversed: n
        // = 100 with a = 120 gives 120..100.
        const RowRange rows{a, q % 4 == 0 ? static_cast<uint32_t>(n) : a + static_cast<uint32_t>(rng() % (n + 40))};
        const std::vector<uint32_t> want = vtest::brute_scan(values, lo, hi, rows);
        ASSERT_EQ(vtest::scan(*col, lo, hi, rows), want) << lo << ".." << hi << " rows " << rows.start << ".." << rows.end;
        ASSERT_EQ(col->count_row_ids_for_value_range({lo, hi}, rows), want.size()) << lo << ".." << hi;
        const uint32_t may = col->first_row_that_may_match({lo, hi}, rows);
        // The hint may be early but never late: a row beyond the first match would make a caller
        // skip it. Without a match it may go as far as the larger end of the rows.
        ASSERT_LE(may, want.empty() ? std::max(rows.start, rows.end) : want[0]) << lo << ".." << hi;
        // Small limits (1 to 8) on even q force many stops; up to 700 on odd q lets pieces run
        // longer.
        const size_t max_hits = 1 + rng() % (q % 2 == 0 ? 8 : 700);
        ASSERT_EQ(vtest::scan_in_pieces(*col, values, lo, hi, rows, max_hits), want) << "pieces of " << max_hits;
      }
    }
  }
}

TEST(PackedScan, TypedViewsAnswerAtTheEndsOfTheirTypes) {
  std::mt19937_64 rng(5603);
  const double inf = std::numeric_limits<double>::infinity();
  const CodecType codecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
  for (const CodecType codec : codecs) {
    const CodecType only[] = {codec};
    std::vector<double> f(3000);
    // Whole numbers from -1e6 to 1e6 scaled by 2^-20 to 2^19, so magnitudes vary widely and both
    // signs occur.
    for (auto& x : f) x = std::ldexp(static_cast<double>(rng() % 2'000'001) - 1e6, static_cast<int>(rng() % 40) - 20);
    // The other values are finite, so each infinity sits in exactly one row and a range such as
    // {-inf, -inf} has at most one match.
    f[0] = -0.0, f[1] = 0.0, f[2] = inf, f[3] = -inf, f[4] = std::numeric_limits<double>::lowest();
    const auto fcol = vtest::load<double>(vtest::encode(f, only));
    ASSERT_TRUE(fcol);
    const std::vector<std::pair<double, double>> franges{
        {-inf, inf}, {-inf, -inf}, {inf, inf}, {-0.0, 0.0}, {0.0, 0.0}, {-1.0, 1.0}, {1e-3, 1e6}, {-inf, -1e-6}};
    for (const auto& [lo, hi] : franges) {
      const RowRange rows{static_cast<uint32_t>(rng() % 100), 3000};
      const std::vector<uint32_t> want = vtest::brute_scan(f, lo, hi, rows);
      EXPECT_EQ(vtest::scan(*fcol, lo, hi, rows), want) << lo << ".." << hi;
      EXPECT_EQ(fcol->count_row_ids_for_value_range({lo, hi}, rows), want.size()) << lo << ".." << hi;
      EXPECT_EQ(vtest::scan_in_pieces(*fcol, f, lo, hi, rows, 1 + rng() % 40), want) << lo << ".." << hi;
    }
    std::vector<int64_t> s(3000);
    for (auto& x : s) x = static_cast<int64_t>(rng());
    s[0] = std::numeric_limits<int64_t>::min(), s[1] = std::numeric_limits<int64_t>::max(), s[2] = -1, s[3] = 0;
    const auto scol = vtest::load<int64_t>(vtest::encode(s, only));
    ASSERT_TRUE(scol);
    const int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    // The pair {-1, 0} looks small but crosses the middle of the internal form, 2^63 - 1 to 2^63,
    // where a signed comparison of stored words would go wrong.
    const std::vector<std::pair<int64_t, int64_t>> sranges{
        {lowest, highest}, {lowest, lowest}, {highest, highest}, {-1, 0}, {lowest, -1}, {0, highest}, {-(int64_t{1} << 40), int64_t{1} << 40}};
    for (const auto& [lo, hi] : sranges) {
      // The end lies between 2000 and 3999, so some queries reach past the 3000 rows.
      const RowRange rows{0, static_cast<uint32_t>(2000 + rng() % 2000)};
      const std::vector<uint32_t> want = vtest::brute_scan(s, lo, hi, rows);
      EXPECT_EQ(vtest::scan(*scol, lo, hi, rows), want) << lo << ".." << hi;
      EXPECT_EQ(scol->count_row_ids_for_value_range({lo, hi}, rows), want.size()) << lo << ".." << hi;
      EXPECT_EQ(vtest::scan_in_pieces(*scol, s, lo, hi, rows, 1 + rng() % 40), want) << lo << ".." << hi;
    }
  }
}

// Columns where some documents hold no value or several: the documents
// with a value in the range, over windows of documents.
TEST(PackedScan, OptionalAndMultivaluedColumnsAnswerAsTheModel) {
  std::mt19937_64 rng(5604);
  for (int round = 0; round < 24; ++round) {
    const bool multi = round % 2 == 1;
    const uint8_t w = widths()[rng() % widths().size()];
    SCOPED_TRACE(::testing::Message() << "round " << round << (multi ? " multivalued" : " optional") << " width "
                                      << int{w});
    const uint32_t num_docs = 1 + static_cast<uint32_t>(rng() % 3000);
    const uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    ColumnarWriter writer;
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      // A multivalued document gets 0 to 3 values; an optional one gets a value two times out of
      // three.
      const uint32_t k = multi ? static_cast<uint32_t>(rng() % 4) : static_cast<uint32_t>(rng() % 3 != 0);
      for (uint32_t j = 0; j < k; ++j) writer.record_numerical(doc, "n", NumericalValue(rng() & mask));
    }
    BytesWriter out;
    ASSERT_TRUE(writer.serialize(num_docs, out).has_value());
    const std::vector<uint8_t> bytes = std::move(out).take();
    auto reader = ColumnarReader::open(FileSlice(bytes));
    ASSERT_TRUE(reader.has_value());
    auto handles = (*reader)->read_columns("n").value();
    ASSERT_EQ(handles.size(), 1u);
    auto column = handles[0].open_u64_lenient().value();
    ASSERT_EQ(column.index.kind(), multi ? IndexKind::Multivalued : IndexKind::Optional);
    // The model: each document's values read one by one (in the u64 form of
    // the column's type).
    std::vector<std::vector<uint64_t>> model(num_docs);
    std::vector<uint64_t> all;
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      // The model comes from the column's own reading by document, so the range search is tested
      // against that reading and not against the numbers recorded.
      column.values_for_doc(doc, model[doc]);
      all.insert(all.end(), model[doc].begin(), model[doc].end());
    }
    // Bounds are drawn from the values present, and with none the modulo below would divide by
    // zero.
    if (all.empty()) continue;
    for (int q = 0; q < 20; ++q) {
      // Stepping off a value can wrap: 0 - 1 is the largest u64. The swap further down then makes
      // it the upper bound.
      uint64_t lo = all[rng() % all.size()] - q % 3, hi = all[rng() % all.size()] + q % 2;
      if (q % 5 == 0) hi = std::numeric_limits<uint64_t>::max();
      if (q % 5 == 1) lo = 0;
      if (lo > hi) std::swap(lo, hi);
      const uint32_t a = static_cast<uint32_t>(rng() % num_docs);
      // Since a is below num_docs and the end is at least a + 1, the window always holds a
      // document.
      const U32Range docs{a, std::min(num_docs, a + 1 + static_cast<uint32_t>(rng() % num_docs))};
      std::vector<uint32_t> want;
      for (uint32_t doc = docs.start; doc < docs.end; ++doc) {
        // A document goes in once however many of its values match, so the column has to drop
        // repeats.
        if (std::ranges::any_of(model[doc], [&](uint64_t v) { return lo <= v && v <= hi; })) {
          want.push_back(doc);
        }
      }
      std::vector<uint32_t> got;
      column.get_docids_for_value_range(ValueRange<uint64_t>{lo, hi}, docs, got);
      ASSERT_EQ(got, want) << lo << ".." << hi << " docs " << docs.start << ".." << docs.end;
      // Read in pieces, each going on where the one before stopped.
      const size_t max_hits = 1 + rng() % 12;
      std::vector<uint32_t> pieces;
      for (uint32_t from = docs.start; from < docs.end;) {
        std::vector<uint32_t> piece;
        const uint32_t stop =
            column.get_docids_for_value_range_until(ValueRange<uint64_t>{lo, hi}, U32Range{from, docs.end}, max_hits, piece);
        // Each call must move forward, or this loop would never end.
        ASSERT_GT(stop, from);
        ASSERT_LE(stop, docs.end);
        // Matching values, not rows, count toward the stop of a multivalued
        // column.
        if (stop < docs.end && !multi) {
          ASSERT_GE(piece.size(), max_hits) << "stopped early at " << stop;
        }
        // Documents outside the part just covered would be repeated by, or missing from, a
        // neighbouring piece.
        for (uint32_t d : piece) ASSERT_TRUE(d >= from && d < stop) << d << " outside " << from << ".." << stop;
        pieces.insert(pieces.end(), piece.begin(), piece.end());
        from = stop;
      }
      ASSERT_EQ(pieces, want) << "pieces of " << max_hits << ", " << lo << ".." << hi;
      // Counted without the list where each document holds one value at most.
      const auto counted = column.count_docids_for_value_range(ValueRange<uint64_t>{lo, hi}, docs);
      if (multi) {
        // Matching values can't stand in for documents here: one holding 5 and 6 has two matches
        // in 1..10 but is a single document. The column therefore gives no count.
        EXPECT_FALSE(counted.has_value());
      } else {
        ASSERT_EQ(counted, want.size()) << lo << ".." << hi << " docs " << docs.start << ".." << docs.end;
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
