/*
 * Checks whole term dictionaries, from opening and lookup to streaming and merging, against a
 * sorted map as the model. make_dict fills the model, dict_bytes writes it through the builder and
 * open_ok reads it back, so that a key's ordinal is its position in the map. The merger tests run
 * several such dictionaries through TermMerger and compare what drain collects with the expected
 * segment and ordinal pairs. The trailer and mutation tests damage the written bytes instead and
 * look at the error or at survival.
 */
#include "quarlen/termdict/termdict.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarlen/common/writer.h"
#include "quarlen/termdict/merger.h"
#include "quarlen/termdict/termdict_builder.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::termdict {
namespace {

using Dict = std::map<std::string, TermInfo>;

// Back-to-back ranges, as the serializer writes them.
Dict make_dict(const std::vector<std::string>& keys, std::mt19937_64& rng) {
  // The map sorts the keys and drops duplicates before the ranges are laid out, so ranges follow
  // key order and the dictionary may have fewer terms than `keys` has entries.
  Dict d;
  for (const auto& k : keys) d[k];
  uint64_t p = 0, q = 0;
  for (auto& [k, info] : d) {
    info.doc_freq = static_cast<uint32_t>(rng() % 1000 + 1);
    info.postings_range = {p, p + rng() % 5000};
    info.positions_range = {q, q + rng() % 300};
    p = info.postings_range.end;
    q = info.positions_range.end;
  }
  return d;
}

std::vector<uint8_t> dict_bytes(const Dict& d) {
  BytesWriter out;
  auto b = TermDictionaryBuilder::create(out);
  EXPECT_TRUE(b);
  // Walking the map yields strictly ascending keys, which the builder insists on.
  for (const auto& [k, info] : d) {
    EXPECT_TRUE(b->insert_key(k));
    b->insert_value(info);
  }
  EXPECT_TRUE(std::move(*b).finish());
  return out.bytes();
}

TermDictionary open_ok(std::vector<uint8_t> bytes) {
  auto d = TermDictionary::open(FileSlice(std::move(bytes)));
  EXPECT_TRUE(d) << d.error().to_string();
  return std::move(*d);
}

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Success comes back as the text "opened", so one string comparison covers both outcomes.
std::string open_error(const std::vector<uint8_t>& bytes) {
  auto d = TermDictionary::open(FileSlice(bytes));
  if (d) return "opened";
  return d.error().to_string();
}

TEST(TermDictionaryTest, TrailerTable) {
  std::mt19937_64 rng(3);
  const auto good = dict_bytes(make_dict({"a", "b", "c"}, rng));
  // These helpers patch the 16 trailer bytes, little-endian: eight for the store's length, four
  // for the version, four for the type. The rest of the file stays intact, so an error comes from
  // the patched field.
  auto with_type = [&](uint32_t t) {
    auto b = good;
    b.resize(b.size() - 4);
    const auto w = le32(t);
    b.insert(b.end(), w.begin(), w.end());
    return b;
  };
  auto with_version = [&](uint32_t v) {
    auto b = good;
    const auto w = le32(v);
    std::copy(w.begin(), w.end(), b.end() - 8);
    return b;
  };
  auto with_store_len = [&](uint64_t len) {
    auto b = good;
    for (int i = 0; i < 8; ++i) b[b.size() - 16 + i] = static_cast<uint8_t>(len >> (8 * i));
    return b;
  };
  uint64_t store_len = 0;
  for (int i = 0; i < 8; ++i) store_len |= static_cast<uint64_t>(good[good.size() - 16 + i]) << (8 * i);
  // Starts at the store, which leaves zero bytes for the FST while the trailer still gives the
  // right store length.
  const std::vector<uint8_t> no_fst(good.end() - 16 - static_cast<ptrdiff_t>(store_len), good.end());
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string want;  // a part of the error text
  } cases[] = {
      {"type 2", with_type(2), "Unsupported dictionary type, compiled quarlen with Fst, but got SSTable"},
      {"type 7", with_type(7), "Unsupported dictionary type, found 7"},
      {"under 4 bytes", {1, 0, 0}, "failed to fill whole buffer"},
      {"empty", {}, "failed to fill whole buffer"},
      {"under 16 bytes", {9, 9, 9, 1, 0, 0, 0, 1, 0, 0, 0}, "failed to fill whole buffer"},
      {"version 2", with_version(2), "Unsupported fst version, expected 1, found 2"},
      {"store length past the bytes", with_store_len(good.size()), "term info store length"},
      {"store length 0", with_store_len(0), ""},
      {"no fst", no_fst, "Fst data is corrupted"},
  };
  for (const auto& c : cases) {
    const std::string got = open_error(c.bytes);
    EXPECT_NE(got, "opened") << c.name;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(open_error(good), "opened");
}

TEST(TermDictionaryTest, FstErrorIsInvalidDataWithDebugForm) {
  std::mt19937_64 rng(4);
  auto bytes = dict_bytes(make_dict({"x"}, rng));
  // The FST lies first in the file, so byte 0 belongs to it and the trailers stay valid: the
  // failure arises in the FST and must arrive wrapped as an IoError.
  bytes[0] = 9;  // the FST's version word
  auto d = TermDictionary::open(FileSlice(bytes));
  ASSERT_FALSE(d);
  const IoError* io = d.error().get_if<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), IoErrorKind::InvalidData);
  EXPECT_TRUE(io->message().starts_with("Fst data is corrupted: Fst(")) << io->message();
}

// Zero padding makes byte order equal numeric order for 0 to 99999, so tests can work out ordinals
// from numbers.
std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

TEST(TermDictionaryTest, LookupsAcrossBlocks) {
  std::mt19937_64 rng(5);
  std::vector<std::string> keys;
  // Even numbers only: key_of(2 * i) has ordinal i, and odd numbers give absent keys that fall
  // between present ones. 600 terms fill two blocks of 256 and part of a third.
  for (int i = 0; i < 600; ++i) keys.push_back(key_of(2 * i));
  const Dict model = make_dict(keys, rng);
  const auto dict = open_ok(dict_bytes(model));
  ASSERT_EQ(dict.num_terms(), 600u);
  std::vector<TermInfo> by_ord;
  for (const auto& [k, info] : model) by_ord.push_back(info);
  // 255 ends block 0 (its ends come from the block's end fields); 256 heads block 1.
  for (uint64_t ord : {0u, 1u, 254u, 255u, 256u, 257u, 511u, 512u, 599u}) {
    auto info = dict.term_info_from_ord(ord);
    ASSERT_TRUE(info) << ord;
    EXPECT_EQ(*info, by_ord[ord]) << ord;
  }
  EXPECT_FALSE(dict.term_info_from_ord(600));
  uint64_t ord = 0;
  for (const auto& [k, info] : model) {
    // The outer dereference takes the result, the inner one the optional: a missing key is an
    // empty optional, not an error.
    EXPECT_EQ(**dict.term_ord(k), ord++);
    EXPECT_EQ(**dict.get(k), info) << k;
  }
  // The absent keys cover the empty key, a bare prefix, a gap between two keys, and two that sort
  // after the last key, k01198.
  for (const std::string absent : {"", "k", "k00001", "k01199x", "z"}) EXPECT_FALSE(*dict.get(absent)) << absent;
  // A term is looked up by its value bytes, without the type byte.
  const Term t = Term::from_field_text(Field(0), key_of(512));
  EXPECT_EQ(**dict.get_term(t), model.at(key_of(512)));

  // Key 1000 is ordinal 500. The stream's ordinals count from the start of the dictionary, not of
  // the range, hence 500, 501 and 502; the excluded bound leaves out 1006.
  auto s = dict.range(fst::Bound::included(key_of(1000)), fst::Bound::excluded(key_of(1006)));
  std::vector<std::string> seen;
  while (*s.advance()) {
    seen.push_back(std::string(s.key()));
    EXPECT_EQ(*s.value(), model.at(seen.back()));
    EXPECT_EQ(s.term_ord(), 500u + seen.size() - 1);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{key_of(1000), key_of(1002), key_of(1004)}));
  EXPECT_FALSE(*s.advance());
}

TEST(TermDictionaryTest, EmptyDictionary) {
  const TermDictionary& e = TermDictionary::empty();
  // Each call hands out the same object, and lookups in it succeed with no match instead of
  // failing.
  EXPECT_EQ(&e, &TermDictionary::empty());
  EXPECT_EQ(e.num_terms(), 0u);
  EXPECT_FALSE(*e.get(""));
  EXPECT_FALSE(*e.get("a"));
  auto s = e.stream();
  EXPECT_FALSE(*s.advance());
}

struct Matches {
  std::string key;
  std::vector<fst::IndexedValue> segs;
  bool operator==(const Matches&) const = default;
};

// Runs the merger to its end, copying the key and the segment list before the next advance. The
// stop on an error keeps a failing merger from looping forever.
std::vector<Matches> drain(TermMerger& m) {
  std::vector<Matches> out;
  while (true) {
    auto more = m.advance();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.push_back({std::string(m.key()), {m.matching_segments().begin(), m.matching_segments().end()}});
  }
  EXPECT_FALSE(*m.advance());  // stays exhausted
  return out;
}

TEST(TermMergerTest, ThreeSegments) {
  std::mt19937_64 rng(6);
  // Segment 0's A has ordinal 1 and segment 2's ordinal 0: the union's output order would put 2 first.
  const auto d0 = open_ok(dict_bytes(make_dict({"0", "A"}, rng)));
  const auto d1 = open_ok(dict_bytes(make_dict({"B"}, rng)));
  const auto d2 = open_ok(dict_bytes(make_dict({"A"}, rng)));
  std::vector<TermStreamer> streams;
  // The range skips "0", so this stream begins at ordinal 1; the merger must report the
  // dictionary's ordinal and not the position in the stream.
  streams.push_back(d0.range(fst::Bound::included("A"), fst::Bound::unbounded()));
  streams.push_back(d1.stream());
  streams.push_back(d2.stream());
  TermMerger m(std::move(streams));
  const auto got = drain(m);
  // Pairs are segment index, then ordinal. Within a key they must ascend by segment: 0 before 2,
  // although segment 2 has the smaller ordinal.
  const std::vector<Matches> want = {{"A", {{0, 1}, {2, 0}}}, {"B", {{1, 0}}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(*m.dictionary(0).term_info_from_ord(1), **d0.get("A"));
}

TEST(TermMergerTest, AgainstModel) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(7));
  for (int round = 0; round < 10; ++round) {
    const size_t n = 1 + rng() % 30;  // above 20 exercises the other sort
    std::vector<Dict> models;
    std::vector<TermDictionary> dicts;
    std::map<std::string, std::vector<fst::IndexedValue>> want;
    for (size_t seg = 0; seg < n; ++seg) {
      std::vector<std::string> keys;
      const size_t len = rng() % 40;
      // One letter of four repeated one to three times gives at most 12 distinct keys, so segments
      // share many terms. A length of 0 gives an empty dictionary, which the merger must accept as
      // well.
      for (size_t i = 0; i < len; ++i) keys.push_back(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 4)));
      models.push_back(make_dict(keys, rng));
      dicts.push_back(open_ok(dict_bytes(models.back())));
      uint64_t ord = 0;
      // Segments are visited in ascending order, so each key's list is already in the order the
      // merger must deliver.
      for (const auto& [k, info] : models.back()) want[k].push_back({seg, ord++});
    }
    std::vector<TermStreamer> streams;
    // Streams are taken once `dicts` has its final size, so no dictionary moves while a stream
    // over it exists.
    for (const auto& d : dicts) streams.push_back(d.stream());
    TermMerger m(std::move(streams));
    std::vector<Matches> expect;
    for (const auto& [k, v] : want) expect.push_back({k, v});
    EXPECT_EQ(drain(m), expect) << round;
  }
}

TEST(TermDictionaryTest, MutatedBytesNeverCrash) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(8));
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(key_of(static_cast<int>(rng() % 5000)));
  const auto good = dict_bytes(make_dict(keys, rng));
  const uint64_t iters = zelkor::testing::fuzz_iters(800);
  for (uint64_t it = 0; it < iters; ++it) {
    auto bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // An overwrite may hit the FST, the store or the trailers; one round in eight also cuts the
    // file short, possibly to nothing.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    auto d = TermDictionary::open(FileSlice(std::move(bytes)));
    if (!d) continue;
    for (int i = 0; i < 20; ++i) (void)d->get(key_of(static_cast<int>(rng() % 5000)));
    // At most 300 terms were written, so ordinals up to 399 also probe past the end of an
    // undamaged count.
    for (int i = 0; i < 20; ++i) (void)d->term_info_from_ord(rng() % 400);
    auto s = d->stream();
    // The bound ends the walk even if a damaged FST yields far more keys than were written.
    for (int i = 0; i < 1000; ++i) {
      auto more = s.advance();
      if (!more || !*more) break;
      (void)s.value();
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::termdict
