/*
 * Pins the byte formats of CURRENT and of the manifest, and the rules that validate_manifest
 * applies to a manifest and the segment files beside it. Most cases start from a valid value,
 * usually sample(), change one thing and compare the whole error, kind and text, so a reworded
 * message or a reordered check fails here. Damage is placed at fixed byte offsets that follow from
 * the key lengths in sample(). Structural edits are mostly resealed, which leaves the edited field
 * as the only thing wrong. A closing fuzz test feeds mutated encodings to the decoder and requires
 * an exact round trip from whatever it accepts.
 */
#include "storage/manifest.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/file_bytes.h"
#include "storage/fuzz_iters.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using Kind = FormatError::Kind;

// The default size of 100 matches the files that the ValidateManifest test creates, and the
// sequence range 3..9 is the right way round, so a record passes validation unless a test alters
// it.
SegmentRecord record(uint64_t id, Bytes min, Bytes max, uint64_t size = 100) {
  SegmentRecord r;
  r.id = id;
  r.level = 0;
  r.min_key = std::move(min);
  r.max_key = std::move(max);
  r.seq_lo = 3;
  r.seq_hi = 9;
  r.record_count = 4;
  r.file_size = size;
  r.file_checksum = 0xabcdef0123456789ull;
  return r;
}

// The key lengths fix the layout used below: record 1 takes 57 + 2 = 59 bytes and record 2 takes
// 57 + 3 = 60. The six counters all differ, so swapping two of them would break a round trip.
// Changing keys or counters here shifts offsets and expected texts in the damage tests.
Manifest sample() {
  Manifest m;
  m.generation = 7;
  m.segments = {record(1, "a", "c"), record(2, "b", "zz")};
  m.identity_floor = 1;
  m.replica_floor = 2;
  m.placement_floor = 3;
  m.identity_chain = 4;
  m.replica_chain = 5;
  m.placement_chain = 6;
  return m;
}

// Overwrites four bytes in little-endian order without changing the length, provided at + 4 does
// not exceed the size; closer to the end the replacement would make the buffer grow.
void set_u32(Bytes& b, size_t at, uint32_t v) {
  Bytes tmp;
  common::put_u32_le(tmp, v);
  b.replace(at, 4, tmp);
}

TEST(Current, RoundTripsAndHasFixedLayout) {
  Current c{1, 0x0102030405060708ull};
  Bytes b = c.encode();
  // Four bytes of magic, two of version, eight of generation and eight of checksum make 22.
  ASSERT_EQ(b.size(), 22u);
  EXPECT_EQ(b.substr(0, 4), "ZLCV");
  // The explicit length is needed because the literal contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(b.substr(4, 2), Bytes("\x01\x00", 2));
  // Every byte of the generation is different, so a wrong byte order cannot go unnoticed.
  EXPECT_EQ(b.substr(6, 8), Bytes("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(common::get_u64_le(b.data() + 14), checksum64(b.substr(0, 14)));
  EXPECT_EQ(*Current::decode(b), c);
}

TEST(Current, DamagedFilesGiveTheirErrors) {
  const Bytes good = Current{1, 42}.encode();
  struct Case {
    std::string name;
    Bytes bytes;
    FormatError want;
  };
  std::vector<Case> cases = {
      {"short", good.substr(0, 21), FormatError::corrupt("CURRENT must be 22 bytes, got 21")},
      {"long", good + "x", FormatError::corrupt("CURRENT must be 22 bytes, got 23")},
      {"empty", "", FormatError::corrupt("CURRENT must be 22 bytes, got 0")},
  };
  // The checksum is left stale on purpose: getting "bad magic" shows that the magic is checked
  // before the checksum.
  for (size_t i = 0; i < 4; ++i) {
    Bytes b = good;
    b[i] ^= 0x01;
    cases.push_back({"magic" + std::to_string(i), b, FormatError::corrupt("CURRENT bad magic")});
  }
  {
    Bytes b = good;
    // The checksum no longer matches here either, so the version is also judged first, and a file
    // of a newer format is reported as unsupported, not as corrupt.
    b[4] = 2;
    cases.push_back({"version", b, FormatError::unsupported("CURRENT format version 2 (this build: 1)")});
  }
  // Bytes 6 to 13 hold the generation and 14 to 21 the checksum itself; a flipped bit in either
  // part gives the same mismatch.
  for (size_t i = 6; i < 22; ++i) {
    Bytes b = good;
    b[i] ^= 0x80;
    cases.push_back({"flip" + std::to_string(i), b, FormatError::corrupt("CURRENT checksum mismatch")});
  }
  for (auto& c : cases) {
    auto r = Current::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(Current, ReadAndPublish) {
  zelkor::testing::TempDir dir;
  auto path = dir / "CURRENT";
  auto missing = Current::read(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_TRUE(missing.error().message.starts_with("read CURRENT " + path.string() + ": "));
  ASSERT_TRUE(Current::publish(path, Current{1, 5}));
  EXPECT_EQ(Current::read(path)->generation, 5u);
  // Publishing over an existing file must replace it, as the next read shows.
  ASSERT_TRUE(Current::publish(path, Current{1, 6}));
  EXPECT_EQ(Current::read(path)->generation, 6u);
}

// Version 1 ends with the six counters; version 2 adds the last sequence
// number after them.
TEST(Manifest, EmptyManifestIs78BytesOr86WithTheLastSequence) {
  for (uint16_t version : {1, 2}) {
    Manifest m;
    m.version = version;
    m.generation = 1;
    // Version 1 has no room for this field, so a value set there would be lost and the equality
    // check at the end would fail.
    if (version == 2) m.last_seq = 0x1122334455667788ull;
    Bytes b = Manifest::encode(m);
    // Header 18, wal count 4, counters 48 and checksum 8 add up to 78; the last sequence number
    // adds 8 more.
    ASSERT_EQ(b.size(), version == 1 ? 78u : 86u);
    EXPECT_EQ(b.substr(4, 2), Bytes(version == 1 ? "\x01\x00" : "\x02\x00", 2));
    if (version == 2) {
      // Offset 70 is 18 + 4 + 48, directly after the counters.
      EXPECT_EQ(common::get_u64_le(b.data() + 70), m.last_seq);
    }
    auto d = Manifest::decode(b);
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(d->segments.empty());
    EXPECT_TRUE(d->wal_list.empty());
    EXPECT_EQ(*d, m);
  }
}

TEST(Manifest, RoundTripsEveryField) {
  Manifest m = sample();
  m.wal_list = {11, 12};  // never written by the engine, but must be read
  m.segments[1].level = 1;
  // A zero byte and a high byte inside a key show that keys are stored by length and not ended by
  // a terminator.
  m.segments[1].min_key = Bytes("\x00\xff", 2);
  m.last_seq = 77;
  Bytes b = Manifest::encode(m);
  // In order: header, two records with their key bytes (2 and 4), wal count, two wal entries of 8
  // bytes, counters, last sequence number and checksum, 222 bytes in all.
  EXPECT_EQ(b.size(), 18 + (57 + 2) + (57 + 4) + 4 + 16 + 48 + 8 + 8u);
  auto d = Manifest::decode(b);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, m);
}

// The layout of version 1, which stores written before version 2 hold.
TEST(Manifest, DamagedFilesGiveTheirErrors) {
  Manifest v1 = sample();
  v1.version = 1;
  const Bytes good = Manifest::encode(v1);
  const size_t n = good.size();
  // Layout of sample(): header 18; record 1 at 18 (min_key length at 27,
  // key at 31, max_key length at 32); record 2 at 18 + 59 = 77; wal count
  // at 77 + 60 = 137.
  ASSERT_EQ(n, 137 + 4 + 48 + 8u);
  struct Case {
    std::string name;
    Bytes bytes;
    FormatError want;
  };
  std::vector<Case> cases;
  // Applies one edit to a fresh copy of the good bytes. With seal left on, the checksum is made to
  // match again, so the expected error can come only from the edited field. It is turned off where
  // the checksum is the target, where the edit changes the length, and where the magic or version
  // is at fault.
  auto edit = [&](std::string name, auto fn, FormatError want, bool seal = true) {
    Bytes b = good;
    fn(b);
    if (seal) reseal(b);
    cases.push_back({std::move(name), std::move(b), std::move(want)});
  };
  edit("empty", [](Bytes& b) { b.clear(); },
       FormatError::corrupt("truncated: need 4 bytes at offset 0, 0 remain"), false);
  edit("magic", [](Bytes& b) { b[1] = 'X'; }, FormatError::corrupt("manifest bad magic"), false);
  edit("version", [](Bytes& b) { b[4] = 3; },
       FormatError::unsupported("manifest format version 3 (this build: 2)"), false);
  edit("version 0", [](Bytes& b) { b[4] = 0; },
       FormatError::unsupported("manifest format version 0 (this build: 2)"), false);
  // Read as version 2, the checksum becomes the last sequence number and
  // nothing is left for the checksum.
  edit("version 1 read as 2", [](Bytes& b) { b[4] = 2; },
       FormatError::corrupt(fmt::format("truncated: need 8 bytes at offset {}, 0 remain", n)), false);
  edit("generation flip", [](Bytes& b) { b[6] ^= 1; },
       FormatError::corrupt("manifest checksum mismatch"), false);
  edit("key flip", [](Bytes& b) { b[31] ^= 1; }, FormatError::corrupt("manifest checksum mismatch"), false);
  edit("checksum flip", [](Bytes& b) { b.back() ^= 1; },
       FormatError::corrupt("manifest checksum mismatch"), false);
  edit("huge segment count", [](Bytes& b) { set_u32(b, 14, 0xffffffffu); },
       FormatError::corrupt(fmt::format(
           "manifest segment_count 4294967295 cannot fit in {} remaining bytes", n - 18)));
  // Three records pass the bound (179 / 57 = 3); the third is read from the
  // wal count and counters, and its min_key length (bytes 146..149: three
  // zero bytes of identity_floor, then replica_floor's low byte 2) is 2 << 24.
  edit("one segment too many", [](Bytes& b) { set_u32(b, 14, 3); },
       FormatError::corrupt(fmt::format("truncated: need 33554432 bytes at offset 150, {} remain", n - 150)));
  // The length field of the first key is at 27, so the key would start at 31 with 197 - 31 = 166
  // bytes left.
  edit("huge key length", [](Bytes& b) { set_u32(b, 27, 0x7fffffffu); },
       FormatError::corrupt(fmt::format("truncated: need 2147483647 bytes at offset 31, {} remain", n - 31)));
  // After the wal count at 137 to 140, only the counters (48) and the checksum (8) remain, hence
  // 56.
  edit("huge wal count", [](Bytes& b) { set_u32(b, 137, 0x10000000u); },
       FormatError::corrupt("manifest wal_count 268435456 cannot fit in 56 remaining bytes"));
  // Seven entries of 8 bytes use up exactly those 56 bytes. The count therefore passes its bound,
  // and the first counter read fails at the very end of the file.
  edit("wal count eats the counters", [](Bytes& b) { set_u32(b, 137, 7); },
       FormatError::corrupt(fmt::format("truncated: need 8 bytes at offset {}, 0 remain", n)));
  edit("trailing byte", [](Bytes& b) { b.push_back('\0'); },
       FormatError::corrupt("manifest trailing bytes"), false);
  edit("cut checksum", [](Bytes& b) { b.pop_back(); },
       FormatError::corrupt(fmt::format("truncated: need 8 bytes at offset {}, 7 remain", n - 8)), false);
  // Cutting 20 of 197 bytes leaves 177. The counters start at 141, four of them fit up to 173, and
  // the fifth finds 4 bytes.
  edit("cut counters", [](Bytes& b) { b.resize(b.size() - 20); },
       FormatError::corrupt("truncated: need 8 bytes at offset 173, 4 remain"), false);
  // Version 2: the last sequence number lies between the counters and the
  // checksum.
  const Bytes v2 = Manifest::encode(sample());
  ASSERT_EQ(v2.size(), n + 8);
  {
    Bytes b = v2;
    // The last sequence number starts at n - 8 = 189, so this changes its fourth byte and shows
    // that the checksum covers the field.
    b[n - 8 + 3] ^= 1;
    cases.push_back({"last_seq flip", b, FormatError::corrupt("manifest checksum mismatch")});
    b = v2;
    // Read as version 1, the last sequence number is taken for the checksum and the real checksum
    // is left over. The error names the leftover bytes, so the length is judged before the
    // checksum is compared.
    b[4] = 1;
    cases.push_back({"version 2 read as 1", b, FormatError::corrupt("manifest trailing bytes")});
    b = v2.substr(0, n - 8 + 4);
    cases.push_back({"cut last_seq", b,
                     FormatError::corrupt(fmt::format("truncated: need 8 bytes at offset {}, 4 remain", n - 8))});
  }
  for (auto& c : cases) {
    auto r = Manifest::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(Manifest, ReadPublishAndPath) {
  zelkor::testing::TempDir dir;
  EXPECT_EQ(manifest_path(dir.path(), 1).filename(), "MANIFEST-000001");
  // Six digits are a minimum width, not a limit: a longer generation is written in full.
  EXPECT_EQ(manifest_path(dir.path(), 1234567).filename(), "MANIFEST-1234567");
  auto path = manifest_path(dir.path(), 7);
  auto missing = Manifest::read(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("read manifest " + path.string() + ": "));
  ASSERT_TRUE(Manifest::publish_staged(path, sample(), std::nullopt));
  EXPECT_EQ(*Manifest::read(path), sample());
}

// Callers match the decoders' texts, so reading from disk adds nothing.
TEST(Manifest, DamagedFilesOnDiskGiveTheDecodersTexts) {
  zelkor::testing::TempDir dir;
  auto mpath = manifest_path(dir.path(), 3);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. Thirty bytes are the 18-byte header plus 12, too few for two records
  // of at least 57 bytes.
  std::ofstream(mpath, std::ios::binary) << Manifest::encode(sample()).substr(0, 30);
  EXPECT_EQ(Manifest::read(mpath).error(),
            FormatError::corrupt("manifest segment_count 2 cannot fit in 12 remaining bytes"));
  auto cpath = dir / "CURRENT";
  std::ofstream(cpath, std::ios::binary) << "ZLCV";
  EXPECT_EQ(Current::read(cpath).error(), FormatError::corrupt("CURRENT must be 22 bytes, got 4"));
  // A full 22 bytes are needed here, since a shorter file would fail on its length before the
  // magic is looked at.
  Bytes bad = Current{kCurrentVersion, 1}.encode();
  bad[0] = 'X';
  std::ofstream(cpath, std::ios::binary | std::ios::trunc) << bad;
  EXPECT_EQ(Current::read(cpath).error(), FormatError::corrupt("CURRENT bad magic"));
}

TEST(Manifest, ChainAdvancesByDigestOfChainAndGeneration) {
  uint64_t c = 0;
  for (uint64_t g = 1; g <= 3; ++g) {
    // The digest input is 16 bytes, the previous chain value followed by the generation, both
    // little-endian. Each result feeds the next step, so the third value depends on all three
    // generations.
    Bytes b;
    common::put_u64_le(b, c);
    common::put_u64_le(b, g);
    uint64_t want = checksum64(b);
    c = advance_chain(c, g);
    EXPECT_EQ(c, want);
  }
  // The same two numbers in swapped roles must give different digests, so the order of the inputs
  // counts.
  EXPECT_NE(advance_chain(0, 1), advance_chain(1, 0));
}

TEST(ManifestTest, CarriesTheSixDirectoryLogCounters) {
  // Six different values, so a counter stored in or loaded from the wrong field shows up.
  DirectoryLogCounters c{1, 2, 3, 4, 5, 6};
  Manifest m;
  store_directory_log_counters(c, m);
  EXPECT_EQ(directory_log_counters(m), c);
  auto back = Manifest::decode(Manifest::encode(m));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(directory_log_counters(*back), c);
}

TEST(ValidateManifest, ReportsFirstViolatedRule) {
  zelkor::testing::TempDir dir;
  auto make_file = [&](uint64_t id, size_t size) {
    std::ofstream(dir / fmt::format("SEGMENT-{:06}.seg", id), std::ios::binary) << std::string(size, 'x');
  };
  make_file(1, 100);
  make_file(2, 100);
  // One byte shorter than the 100 that record() claims, for the size mismatch case.
  make_file(3, 99);

  struct Case {
    std::string name;
    // Changes a fresh sample() in place; an empty want means that validation must accept the
    // result.
    std::function<void(Manifest&)> edit;
    std::optional<FormatError> want;
  };
  // The key cases fix the ordering: a prefix sorts before its extension, equal bounds are allowed,
  // and bytes compare as unsigned, so 0xff comes after "a". With signed bytes the "high byte" case
  // would pass as valid.
  std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, std::nullopt},
      {"prefix orders first", [](Manifest& m) { m.segments[0].min_key = "a"; m.segments[0].max_key = "ab"; },
       std::nullopt},
      {"equal keys", [](Manifest& m) { m.segments[0].max_key = "a"; }, std::nullopt},
      {"generation 0", [](Manifest& m) { m.generation = 0; },
       FormatError::corrupt("manifest generation must be > 0")},
      {"duplicate id before its other checks",
       [](Manifest& m) {
         m.segments[1].id = 1;
         // This level is invalid too, but the repeated id must be the error reported.
         m.segments[1].level = 9;
       },
       FormatError::corrupt("manifest names segment 1 twice")},
      {"level", [](Manifest& m) { m.segments[1].level = 2; },
       FormatError::corrupt("segment 2 has unsupported level 2")},
      {"key range", [](Manifest& m) { m.segments[0].min_key = "b"; m.segments[0].max_key = "a"; },
       FormatError::corrupt("segment 1 key range flipped")},
      {"high byte orders after", [](Manifest& m) { m.segments[0].min_key = "\xff"; m.segments[0].max_key = "a"; },
       FormatError::corrupt("segment 1 key range flipped")},
      {"seq range", [](Manifest& m) { m.segments[0].seq_lo = 10; },
       FormatError::corrupt("segment 1 sequence range flipped")},
      {"zero records", [](Manifest& m) { m.segments[1].record_count = 0; },
       FormatError::corrupt("segment 2 claims zero records")},
      {"size", [](Manifest& m) { m.segments.push_back(record(3, "a", "b", 100)); },
       FormatError::corrupt("segment 3 size mismatch: manifest 100, on disk 99")},
  };
  for (auto& c : cases) {
    Manifest m = sample();
    c.edit(m);
    auto st = validate_manifest(m, dir.path());
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name;
    }
  }
  Manifest m = sample();
  // No file was made for segment 4. Only the kind and the start of the message are compared,
  // because the rest is not fixed by this test.
  m.segments.push_back(record(4, "a", "b"));
  auto st = validate_manifest(m, dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Kind::Io);
  EXPECT_TRUE(st.error().message.starts_with("segment 4 file missing or unreadable: ")) << st.error();
}

// Random and mutated inputs must decode or fail cleanly; whatever decodes
// must encode back to exactly the same bytes.
TEST(ManifestFuzz, DecoderNeverCrashesAndRoundTrips) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(20261212));
  const uint64_t iters = zelkor::testing::fuzz_iters(3000);
  Manifest base = sample();
  base.wal_list = {5};
  Manifest empty;
  empty.generation = 1;
  Manifest v1 = sample();
  v1.version = 1;
  // The four starting points are two segments without wal entries, the same with one entry, no
  // segments at all, and the version 1 layout.
  const Bytes seeds[] = {Manifest::encode(sample()), Manifest::encode(base), Manifest::encode(empty),
                         Manifest::encode(v1)};
  uint64_t decoded = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    Bytes b;
    // One input in eight is pure noise of up to 199 bytes; about half of those long enough get a
    // valid magic and version 1, so that they reach the code behind the first two checks.
    if (i % 8 == 0) {
      b.resize(rng() % 200);
      for (auto& ch : b) ch = static_cast<char>(rng());
      if (b.size() >= 6 && rng() % 2) b.replace(0, 6, Bytes("ZLMV\x01\x00", 6));
    } else {
      b = seeds[rng() % std::size(seeds)];
      int edits = 1 + rng() % 4;
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0: if (!b.empty()) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8)); break;
          // The extra one lets the buffer keep its full length and avoids a modulo by zero when it
          // is empty.
          case 1: b.resize(rng() % (b.size() + 1)); break;
          // Offsets run from 0 to size - 4, so the four bytes always fit; a buffer of exactly 4
          // bytes allows offset 0 only.
          case 2: if (b.size() >= 4) set_u32(b, rng() % (b.size() - 3), static_cast<uint32_t>(rng())); break;
          default: b.insert(rng() % (b.size() + 1), 1, static_cast<char>(rng())); break;
        }
      }
      // Without a matching checksum nearly every mutation would be rejected for that alone.
      // Resealing about half of them lets damaged structure through to the other checks; the
      // checksum needs 8 bytes.
      if (b.size() >= 8 && rng() % 2) reseal(b);
    }
    auto r = Manifest::decode(b);
    if (r) {
      ++decoded;
      // Stricter than comparing decoded values: the decoder may not accept two different byte
      // strings for the same manifest.
      EXPECT_EQ(Manifest::encode(*r), b);
    } else {
      EXPECT_TRUE(r.error().kind == Kind::Corrupt || r.error().kind == Kind::Unsupported);
    }
  }
  RecordProperty("inputs", static_cast<int>(iters));
  // Reports how many inputs were accepted, so a run that hardly ever reaches the round-trip check
  // can be noticed.
  RecordProperty("decoded", static_cast<int>(decoded));
}

}  // namespace
}  // namespace zelkor::storage
