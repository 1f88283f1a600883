#include "storage/wal_format.h"
#include "storage/wal_reader.h"
#include "storage/wal_writer.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/fault_file_system.h"
#include "storage/fuzz_iters.h"
#include "storage/memory_log.h"
#include "storage/memtable.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using Kind = FormatError::Kind;

struct Replay {
  Result<std::pair<uint64_t, uint64_t>> result;
  std::vector<Applied> applied;
};

Replay replay(BytesView log) {
  MemoryLog f(log);
  Replay out;
  out.result = replay_reader(f.fd(), [&](uint64_t seq, Op op) -> Status {
    out.applied.push_back({seq, std::move(op)});
    return {};
  });
  return out;
}

Bytes frame(uint64_t seq, std::vector<Op> ops) { return *encode_frame(seq, ops); }

// A frame with a correct checksum around an arbitrary payload.
Bytes raw_frame(uint64_t seq, BytesView payload) {
  Bytes out("ZLWF\x01\x00\x01", 7);
  common::put_u64_le(out, seq);
  common::put_u32_le(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  common::put_u64_le(out, checksum64(out));
  return out;
}

ObjectId object_id(uint8_t fill) {
  ObjectId id;
  id.bytes.fill(fill);
  return id;
}

std::vector<Op> every_kind() {
  return {Op::put("key", "value"), Op::del(Bytes("\x00\xff", 2)),
          Op::assign_identity(object_id(0xab), LogicalId{7}, ReplicaId{8}, 9),
          Op::put_with_id(ReplicaId{3}, "k", ""), Op::delete_with_id(ReplicaId{4}, "")};
}

TEST(WalFrame, LayoutOfOnePut) {
  Bytes f = frame(0x1122334455667788ull, {Op::put("abc", "xy")});
  ASSERT_EQ(f.size(), 45u);
  EXPECT_EQ(f.substr(0, 7), Bytes("ZLWF\x01\x00\x01", 7));
  EXPECT_EQ(common::get_u64_le(f.data() + 7), 0x1122334455667788ull);
  EXPECT_EQ(common::get_u32_le(f.data() + 15), 18u);
  EXPECT_EQ(f.substr(19, 18), Bytes("\x01\x00\x00\x00"
                                    "\x01\x03\x00\x00\x00"
                                    "abc"
                                    "\x02\x00\x00\x00"
                                    "xy",
                                    18));
  EXPECT_EQ(common::get_u64_le(f.data() + 37), checksum64(f.substr(0, 37)));
}

TEST(WalFrame, EveryOpKindRoundTripsWithItsSize) {
  auto ops = every_kind();
  Bytes f = frame(1, ops);
  // 4 + (9+3+5) + (5+2) + 41 + (17+1) + 13
  EXPECT_EQ(f.size(), 4 + 17 + 7 + 41 + 18 + 13 + 27u);
  auto decoded = decode_payload(BytesView(f).substr(19, f.size() - 27));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, ops);
  EXPECT_EQ(encode_frame(1, {}).error(), FormatError::invalid("WAL frame with no ops"));
}

TEST(WalFrame, PayloadDecodingErrors) {
  struct Case {
    std::string name;
    Bytes payload;
    FormatError want;
  } cases[] = {
      {"empty", "", FormatError::corrupt("truncated: need 4 bytes at offset 0, 0 remain")},
      {"zero ops", Bytes(4, '\0'), FormatError::corrupt("WAL frame with zero entries")},
      {"missing op", Bytes("\x01\x00\x00\x00", 4), FormatError::corrupt("truncated: need 1 bytes at offset 4, 0 remain")},
      {"tag 6", Bytes("\x01\x00\x00\x00\x06", 5), FormatError::unsupported("WAL op byte 6")},
      {"tag 0", Bytes("\x01\x00\x00\x00\x00", 5), FormatError::unsupported("WAL op byte 0")},
      {"short key", Bytes("\x01\x00\x00\x00\x02\x05\x00\x00\x00" "ab", 11),
       FormatError::corrupt("truncated: need 5 bytes at offset 9, 2 remain")},
      {"short object", Bytes("\x01\x00\x00\x00\x03", 5) + Bytes(10, 'o'),
       FormatError::corrupt("truncated: need 16 bytes at offset 5, 10 remain")},
      {"trailing", Bytes("\x01\x00\x00\x00\x02\x00\x00\x00\x00!", 10), FormatError::corrupt("WAL payload trailing bytes")},
  };
  for (auto& c : cases) {
    auto r = decode_payload(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(WalReplay, EmptyLogAppliesNothing) {
  auto r = replay("");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(r.applied.empty());
}

TEST(WalReplay, TornTailsAreCutAndEarlierDamageRefused) {
  const Bytes f1 = frame(1, {Op::put("a", "1"), Op::put("b", "2")});
  const Bytes f2 = frame(2, {Op::del("a")});
  const Bytes f3 = frame(5, {Op::put("c", Bytes(40, 'x'))});
  const Bytes good = f1 + f2 + f3;
  const uint64_t o2 = f1.size(), o3 = f1.size() + f2.size(), n = good.size();
  const std::vector<Applied> all = {{1, Op::put("a", "1")}, {1, Op::put("b", "2")}, {2, Op::del("a")},
                                    {5, Op::put("c", Bytes(40, 'x'))}};
  const std::vector<Applied> first_two(all.begin(), all.begin() + 3);

  auto flip = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x10;
    return b;
  };
  auto huge_length = [&](size_t frame_at) {
    Bytes b = good;
    b.replace(frame_at + 15, 4, Bytes("\xff\xff\xff\x7f", 4));
    return b;
  };
  // A value that is itself a well-formed frame, as a user may store one.
  const Bytes holder = f1 + f2 + frame(6, {Op::put("log", f3)});
  const Bytes torn_holder = holder.substr(0, holder.size() - 4);
  Bytes flip_holder = holder;
  flip_holder[flip_holder.size() - 2] ^= 0x01;
  struct Case {
    std::string name;
    Bytes log;
    // Valid length on success, or the error.
    std::variant<uint64_t, FormatError> want;
    std::vector<Applied> applied;
  };
  auto damage = [](uint64_t at, uint64_t next) {
    return FormatError::corrupt(fmt::format("WAL damage at offset {} with valid frames after (next at {})", at, next));
  };
  std::vector<Case> cases = {
      {"intact", good, n, all},
      {"last frame lacks its final byte", good.substr(0, n - 1), o3, first_two},
      {"last frame has only its header", good.substr(0, o3 + 19), o3, first_two},
      {"1 stray byte", good + "Z", n, all},
      {"18 stray bytes", good + Bytes(18, 'Z'), n, all},
      {"stray partial magic", good + "ZLW", n, all},
      {"stray header claiming a huge payload", good + f3.substr(0, 15) + "\xff\xff\xff\xff", n, all},
      {"flip in last payload", flip(o3 + 25), o3, first_two},
      {"flip in last checksum", flip(n - 1), o3, first_two},
      {"flip in last magic", flip(o3), o3, first_two},
      {"huge length in last header", huge_length(o3), o3, first_two},
      {"flip in first payload", flip(20), damage(0, o2), {}},
      {"flip in second checksum", flip(o3 - 1), damage(o2, o3), {all[0], all[1]}},
      {"flip in first magic", flip(0), damage(0, o2), {}},
      // A damaged length hides nothing: the frames it claims are found.
      {"huge length in first header", huge_length(0), damage(0, o2), {}},
      {"huge length in second header", huge_length(o2), damage(o2, o3), {all[0], all[1]}},
      // The first frame is whole but for its length, so what follows it is
      // the log, though its own last write is torn.
      {"huge length in first header, last frame torn", huge_length(0).substr(0, n - 1), damage(0, o2), {}},
      {"last frame, holding a whole frame in its value, torn after it", torn_holder, o3, first_two},
      {"last frame, holding a whole frame in its value, flipped", flip_holder, o3, first_two},
      {"frame after a flipped frame that holds a frame", flip_holder + f3, damage(o3, holder.size()), first_two},
      {"second frame cut within its magic", f1 + f2.substr(0, 3) + f3, damage(o2, o2 + 3), {all[0], all[1]}},
      // Its header reads as intact and claims more than the file holds, but
      // a whole frame of the log follows it.
      {"second frame cut after its magic", f1 + f2.substr(0, 10) + f3, damage(o2, o2 + 10), {all[0], all[1]}},
      // Torn right after a frame its value holds, whose sequence number is
      // not above the last good frame's: not a frame of this log.
      {"last frame torn right after an older frame in its value",
       f1 + f2 + frame(6, {Op::put("log", f1)}).substr(0, 19 + 16 + f1.size()), o3, first_two},
  };
  for (auto& c : cases) {
    auto r = replay(c.log);
    if (auto* len = std::get_if<uint64_t>(&c.want)) {
      ASSERT_TRUE(r.result) << c.name << ": " << r.result.error();
      EXPECT_EQ(r.result->first, *len) << c.name;
      EXPECT_EQ(r.result->second, c.log.size()) << c.name;
    } else {
      ASSERT_FALSE(r.result) << c.name;
      EXPECT_EQ(r.result.error(), std::get<FormatError>(c.want)) << c.name;
    }
    EXPECT_EQ(r.applied, c.applied) << c.name;
  }
}

// Replay reads the log ahead in windows of a mebibyte: frames that straddle
// a window's edge, frames larger than a window, and cuts and damage near
// the edges read exactly as in a small log.
TEST(WalReplay, LogsLargerThanTheReadWindowReplayWhole) {
  std::mt19937_64 rng(31);
  std::vector<Bytes> frames;
  std::vector<uint64_t> starts;
  std::vector<Applied> all;
  std::vector<size_t> ops_before;  // ops of the frames before frame i
  Bytes log;
  for (uint64_t seq = 1; log.size() < (uint64_t{5} << 20); ++seq) {
    const size_t value = seq % 7 == 0 ? (size_t{1} << 20) + rng() % 300000 : rng() % 60000;
    const Op op = Op::put("k" + std::to_string(seq), Bytes(value, static_cast<char>('a' + seq % 26)));
    starts.push_back(log.size());
    ops_before.push_back(all.size());
    frames.push_back(frame(seq, {op}));
    all.push_back({seq, op});
    log += frames.back();
  }
  const uint64_t n = log.size();
  auto r = replay(log);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (std::pair<uint64_t, uint64_t>{n, n}));
  EXPECT_TRUE(r.applied == all);

  // Cut inside the last frame, at spots around every window edge it spans.
  const uint64_t last = starts.back();
  for (uint64_t cut : {last + 1, last + 19, last + 20, n - 8, n - 1}) {
    auto torn = replay(BytesView(log).substr(0, cut));
    ASSERT_TRUE(torn.result) << cut;
    EXPECT_EQ(torn.result->first, last) << cut;
    EXPECT_EQ(torn.applied.size(), ops_before.back()) << cut;
  }
  // A flipped byte in any frame but the last is damage, at that frame with
  // the next one found after it.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    Bytes damaged = log;
    damaged[starts[i] + 19 + rng() % (frames[i].size() - 19)] ^= 0x04;
    auto bad = replay(damaged);
    ASSERT_FALSE(bad.result) << i;
    EXPECT_EQ(bad.result.error(),
              FormatError::corrupt(fmt::format("WAL damage at offset {} with valid frames after (next at {})", starts[i],
                                               starts[i + 1])))
        << i;
    EXPECT_EQ(bad.applied.size(), ops_before[i]) << i;
  }
}

TEST(WalReplay, SequenceNumbersMustIncrease) {
  auto r = replay(frame(5, {Op::del("x")}) + frame(5, {Op::del("y")}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), FormatError::corrupt("WAL sequence must increase: 5 after 5"));
  r = replay(frame(9, {Op::del("x")}) + frame(4, {Op::del("y")}));
  EXPECT_EQ(r.result.error(), FormatError::corrupt("WAL sequence must increase: 4 after 9"));
  r = replay(frame(5, {Op::del("x")}) + frame(9, {Op::del("y")}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.applied.size(), 2u);
}

TEST(WalReplay, ChecksummedFrameWithBadPayloadIsDamage) {
  Bytes good = frame(1, {Op::del("a")});
  auto r = replay(good + raw_frame(2, Bytes("\x01\x00\x00\x00\x06", 5)));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), FormatError::unsupported("WAL op byte 6"));
  r = replay(raw_frame(2, Bytes(4, '\0')));
  EXPECT_EQ(r.result.error(), FormatError::corrupt("WAL frame with zero entries"));
  // Ops decoded before the bad one were handed over; the caller discards
  // the state as a whole.
  Bytes payload("\x02\x00\x00\x00\x02\x01\x00\x00\x00k\x07", 11);
  r = replay(raw_frame(3, payload));
  EXPECT_EQ(r.result.error(), FormatError::unsupported("WAL op byte 7"));
  EXPECT_EQ(r.applied, (std::vector<Applied>{{3, Op::del("k")}}));
}

// Callers match the log's texts exactly: nothing is added to them.
TEST(WalReplay, LogErrorsAndApplyErrorsComeBackUnchanged) {
  Bytes f1 = frame(1, {Op::del("a")});
  Bytes log = f1 + f1;
  MemoryLog f(log);
  auto noop = [](uint64_t, Op) -> Status { return {}; };
  EXPECT_EQ(replay_reader(f.fd(), noop).error(), FormatError::corrupt("WAL sequence must increase: 1 after 1"));
  MemoryLog bad(raw_frame(1, Bytes("\x01\x00\x00\x00\x06", 5)));
  EXPECT_EQ(replay_reader(bad.fd(), noop).error(), FormatError::unsupported("WAL op byte 6"));
  MemoryLog ok(f1);
  auto refuse = [](uint64_t, Op) -> Status { return common::fail(FormatError::corrupt("conflict")); };
  EXPECT_EQ(replay_reader(ok.fd(), refuse).error(), FormatError::corrupt("conflict"));
}

TEST(WalReplay, ApplyErrorStopsReplay) {
  MemoryLog f(frame(1, {Op::del("a"), Op::del("b")}) + frame(2, {Op::del("c")}));
  int calls = 0;
  auto r = replay_reader(f.fd(), [&](uint64_t, Op) -> Status {
    if (++calls == 2) return common::fail(FormatError::corrupt("merge conflict"));
    return {};
  });
  EXPECT_EQ(r.error(), FormatError::corrupt("merge conflict"));
  EXPECT_EQ(calls, 2);
}

TEST(WalReplay, PutThenDeleteLeavesTwoVersionsNewestTombstone) {
  MemoryLog f(frame(7, {Op::put("k", "v")}) + frame(8, {Op::del("k")}));
  Memtable m;
  auto r = replay_reader(f.fd(), [&](uint64_t seq, Op op) -> Status {
    if (op.tag == Op::Tag::Put) m.insert(op.key, seq, MemEntry::plain(op.value));
    if (op.tag == Op::Tag::Delete) m.insert(op.key, seq, MemEntry::plain(std::nullopt));
    return {};
  });
  ASSERT_TRUE(r);
  const VersionChain* chain = m.find("k");
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0], (std::pair<uint64_t, MemEntry>{7, MemEntry::plain("v")}));
  EXPECT_EQ((*chain)[1], (std::pair<uint64_t, MemEntry>{8, MemEntry::plain(std::nullopt)}));
}

TEST(WalScan, FindsAFrameWhoseMagicStraddlesTheWindowEdge) {
  // Frame 0 is sized so that frame 1 starts at 65533: its magic spans the
  // first 64 KiB window's end.
  const uint64_t target = 65533;
  Bytes f0 = frame(1, {Op::put("k", Bytes(target - 27 - 4 - 9 - 1, 'v'))});
  ASSERT_EQ(f0.size(), target);
  Bytes f1 = frame(2, {Op::del("z")});
  Bytes log = f0 + f1;
  log[100] ^= 1;
  auto r = replay(log);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(),
            FormatError::corrupt("WAL damage at offset 0 with valid frames after (next at 65533)"));

  MemoryLog f(f0 + f1);
  EXPECT_EQ(*find_valid_frame_after(f.fd(), 1, log.size()), std::optional<uint64_t>(target));
  EXPECT_EQ(*find_valid_frame_after(f.fd(), target + 1, log.size()), std::nullopt);
  EXPECT_EQ(*validate_frame_at(f.fd(), target, log.size()),
            (std::optional<std::pair<uint64_t, uint64_t>>{{2, f1.size()}}));
  EXPECT_EQ(*validate_frame_at(f.fd(), 1, log.size()), std::nullopt);
}

TEST(WalScan, ValidateFrameReportsPayloadErrors) {
  Bytes bad = raw_frame(4, Bytes("\x01\x00\x00\x00\x09", 5));
  MemoryLog f(bad);
  EXPECT_EQ(validate_frame_at(f.fd(), 0, bad.size()).error(), FormatError::unsupported("WAL op byte 9"));
  // Ask for a frame past the given end: nothing, without reading.
  EXPECT_EQ(*validate_frame_at(f.fd(), 0, bad.size() - 1), std::nullopt);
}

// Random damage to a log of several frames: replay never crashes, and when
// it succeeds it has applied exactly a prefix of whole original frames,
// whose length is the valid length.
TEST(WalFuzz, ReplayOfDamagedLogsAppliesOnlyWholeOriginalFrames) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(99));
  const uint64_t iters = zelkor::testing::fuzz_iters(600);
  uint64_t ok = 0, refused = 0;
  for (uint64_t it = 0; it < iters; ++it) {
    std::vector<Bytes> frames;
    std::vector<std::vector<Applied>> frame_ops;
    Bytes log;
    uint64_t seq = rng() % 5;
    for (size_t n = 1 + rng() % 5; n > 0; --n) {
      seq += 1 + rng() % 3;
      std::vector<Op> ops;
      auto kinds = every_kind();
      for (size_t k = 1 + rng() % 3; k > 0; --k) {
        Op op = kinds[rng() % kinds.size()];
        if (!op.key.empty()) op.key += Bytes(rng() % 20, 'k');
        ops.push_back(op);
      }
      frames.push_back(frame(seq, ops));
      std::vector<Applied> a;
      for (auto& op : ops) a.push_back({seq, op});
      frame_ops.push_back(a);
      log += frames.back();
    }
    Bytes damaged = log;
    for (int e = 1 + rng() % 3; e > 0; --e) {
      switch (rng() % 4) {
        case 0: if (!damaged.empty()) damaged[rng() % damaged.size()] ^= static_cast<char>(1 << (rng() % 8)); break;
        case 1: damaged.resize(rng() % (damaged.size() + 1)); break;
        case 2: damaged.insert(rng() % (damaged.size() + 1), Bytes(1 + rng() % 4, static_cast<char>(rng()))); break;
        default: damaged += Bytes(rng() % 30, static_cast<char>(rng())); break;
      }
    }
    auto r = replay(damaged);
    if (!r.result) {
      ++refused;
      EXPECT_NE(r.result.error().kind, Kind::Io);
      continue;
    }
    ++ok;
    std::vector<Applied> want;
    uint64_t len = 0;
    for (size_t i = 0; i < frames.size() && len < r.result->first; ++i) {
      len += frames[i].size();
      want.insert(want.end(), frame_ops[i].begin(), frame_ops[i].end());
    }
    ASSERT_EQ(len, r.result->first);
    ASSERT_EQ(r.applied, want);
    ASSERT_EQ(BytesView(damaged).substr(0, len), BytesView(log).substr(0, len));
  }
  RecordProperty("inputs", static_cast<int>(iters));
  EXPECT_GT(ok, 0u);
  EXPECT_GT(refused, 0u);
}

// Replay with the log decoded on its own thread hands `apply` the same ops
// in the same order and ends with the same result or error as replay on
// one thread: over logs long enough to fill the queue between the two,
// damaged, cut, out of sequence, holding an undecodable payload, and with
// `apply` failing at any op.
TEST(WalFuzz, ReplayAheadAppliesAndEndsAsReplayOnOneThread) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(47));
  const uint64_t iters = zelkor::testing::fuzz_iters(150);
  for (uint64_t it = 0; it < iters; ++it) {
    Bytes log;
    uint64_t seq = 1;
    uint64_t ops_in_log = 0;
    const size_t frames = rng() % 4 == 0 ? rng() % 4 : 1 + rng() % 600;
    for (size_t n = 0; n < frames; ++n) {
      seq += rng() % 50 == 0 ? 0 : 1 + rng() % 3;
      if (rng() % 300 == 0) {
        log += raw_frame(seq, Bytes("\x01\x00\x00\x00\x09", 5));  // a well-summed frame of an unknown op
        continue;
      }
      std::vector<Op> ops;
      auto kinds = every_kind();
      for (size_t k = 1 + rng() % 8; k > 0; --k) {
        Op op = kinds[rng() % kinds.size()];
        if (!op.key.empty()) op.key += std::to_string(rng() % 1000);
        if (op.tag == Op::Tag::Put) op.value = Bytes(rng() % 40, static_cast<char>('a' + n % 26));
        ops.push_back(op);
      }
      ops_in_log += ops.size();
      log += frame(seq, ops);
    }
    switch (rng() % 4) {
      case 0: if (!log.empty()) log[rng() % log.size()] ^= static_cast<char>(1 << (rng() % 8)); break;
      case 1: log.resize(rng() % (log.size() + 1)); break;
      default: break;
    }
    // `apply` refuses the op at this position (often never).
    const uint64_t refuse_at = rng() % 3 == 0 ? rng() % (ops_in_log + 1) : UINT64_MAX;
    MemoryLog f(log);
    auto run = [&](auto replay_fn) {
      Replay out;
      uint64_t at = 0;
      out.result = replay_fn(f.fd(), [&](uint64_t s, Op op) -> Status {
        if (at++ == refuse_at) return common::fail(FormatError::corrupt(fmt::format("refused at {}", s)));
        out.applied.push_back({s, std::move(op)});
        return {};
      });
      return out;
    };
    const Replay want = run(replay_reader);
    const Replay got = run(replay_reader_ahead);
    ASSERT_EQ(got.result.has_value(), want.result.has_value()) << "iteration " << it;
    if (want.result) ASSERT_EQ(*got.result, *want.result) << "iteration " << it;
    else ASSERT_EQ(got.result.error(), want.result.error()) << "iteration " << it;
    ASSERT_EQ(got.applied, want.applied) << "iteration " << it;
  }
  RecordProperty("inputs", static_cast<int>(iters));
}

TEST(WalFuzz, PayloadDecoderNeverCrashesAndRoundTrips) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(5));
  const uint64_t iters = zelkor::testing::fuzz_iters(5000);
  Bytes seed = frame(1, every_kind());
  seed = seed.substr(19, seed.size() - 27);
  for (uint64_t it = 0; it < iters; ++it) {
    Bytes p;
    if (it % 4 == 0) {
      p.resize(rng() % 64);
      for (auto& c : p) c = static_cast<char>(rng() % 8);  // small values hit real tags and lengths
    } else {
      p = seed;
      for (int e = 1 + rng() % 3; e > 0; --e) {
        if (rng() % 2 && !p.empty()) p[rng() % p.size()] = static_cast<char>(rng());
        else p.resize(rng() % (p.size() + 1));
      }
    }
    auto ops = decode_payload(p);
    if (ops) {
      Bytes f = *encode_frame(1, *ops);
      EXPECT_EQ(f.substr(19, f.size() - 27), p);
    }
  }
  RecordProperty("inputs", static_cast<int>(iters));
}

// The log writer on its own: appends are durable or leave nothing, a reset
// keeps the frames after the cut, and a log that cannot be cut back after a
// failure refuses appends until it is opened again.
std::vector<Applied> open_log(const std::filesystem::path& path, std::unique_ptr<LogWriter>& log,
                              LogOpened& opened) {
  std::vector<Applied> applied;
  auto r = LogWriter::open(path, [&](uint64_t seq, Op op) -> Status {
    applied.push_back({seq, std::move(op)});
    return {};
  }, opened);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  if (r) log = std::move(*r);
  return applied;
}

// The bytes of a log holding these ops, one frame each.
uint64_t log_length_after(const std::vector<Applied>& ops) {
  uint64_t n = 0;
  for (const auto& a : ops) n += frame(a.seq, {a.op}).size();
  return n;
}

TEST(LogWriterTest, AppendsAreDurableOrLeaveNothing) {
  zelkor::testing::TempDir dir;
  const auto path = dir / "WAL-000001.log";
  std::unique_ptr<LogWriter> log;
  LogOpened opened;
  EXPECT_TRUE(open_log(path, log, opened).empty());
  ASSERT_TRUE(log);
  const Bytes f1 = frame(1, {Op::put("a", "1")}), f2 = frame(2, {Op::put("b", "2")});
  ASSERT_TRUE(log->append(f1));
  using zelkor::testing::FileFault;
  zelkor::testing::fail_next("WAL-000001.log", FileFault::FailSync);
  ASSERT_TRUE(log->append(f2).error().message.starts_with("WAL sync: "));
  zelkor::testing::fail_next("WAL-000001.log", FileFault::ShortWrite);
  ASSERT_TRUE(log->append(f2).error().message.starts_with("WAL append: "));
  EXPECT_EQ(std::filesystem::file_size(path), f1.size());
  EXPECT_EQ(log->length(), f1.size());
  ASSERT_TRUE(log->append(f2));
  EXPECT_EQ(log->length(), f1.size() + f2.size());
  {
    // The sync fails and so does the sync of the cut back: refused for good.
    zelkor::testing::FsyncFaultGuard fault(zelkor::testing::FsyncFault::RegularFiles);
    auto failed = log->append(frame(3, {Op::put("c", "3")}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "io: WAL sync: Input/output error");
  }
  auto refused = log->append(frame(4, {Op::put("d", "4")}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("write-ahead log unusable after a failed sync"))
      << refused.error().display();
  log.reset();
  const auto applied = open_log(path, log, opened);
  EXPECT_EQ(applied, (std::vector<Applied>{{1, Op::put("a", "1")}, {2, Op::put("b", "2")}}));
  EXPECT_EQ(opened.cut_bytes, 0u);
  ASSERT_TRUE(log->append(frame(5, {Op::put("e", "5")})));
}

TEST(LogWriterTest, ResetKeepsTheFramesAfterTheCut) {
  zelkor::testing::TempDir dir;
  const auto path = dir / "WAL-000001.log";
  std::unique_ptr<LogWriter> log;
  LogOpened opened;
  open_log(path, log, opened);
  ASSERT_TRUE(log);
  const Bytes f1 = frame(1, {Op::put("a", "1")}), f2 = frame(2, {Op::put("b", "2")});
  ASSERT_TRUE(log->append(f1));
  ASSERT_TRUE(log->append(f2));
  ASSERT_TRUE(log->reset(f1.size()));
  EXPECT_EQ(log->length(), f2.size());
  ASSERT_TRUE(log->append(frame(3, {Op::del("a")})));
  log.reset();
  EXPECT_EQ(open_log(path, log, opened), (std::vector<Applied>{{2, Op::put("b", "2")}, {3, Op::del("a")}}));
}

// Past 64 KiB the log grows ahead of its frames with zeros: a failed
// append leaves the file as long as before, a zero tail (a writer that
// stopped without trimming it) is room rather than a torn tail, a torn
// frame before zeros is still cut, and a closed log ends at its last frame.
TEST(LogWriterTest, ALargeLogGrowsAheadWithZeros) {
  zelkor::testing::TempDir dir;
  const auto path = dir / "WAL-000001.log";
  std::unique_ptr<LogWriter> log;
  LogOpened opened;
  open_log(path, log, opened);
  ASSERT_TRUE(log);
  std::vector<Applied> want;
  uint64_t seq = 0;
  auto append = [&](size_t value_bytes) {
    ++seq;
    const Op op = Op::put(fmt::format("k{}", seq), Bytes(value_bytes, static_cast<char>('a' + seq % 26)));
    ASSERT_TRUE(log->append(frame(seq, {op})));
    want.push_back({seq, op});
  };
  for (int i = 0; i < 100; ++i) append(1000);
  const uint64_t frames = log->length();
  const uint64_t grown = std::filesystem::file_size(path);
  EXPECT_GT(grown, frames);
  // A failed append within the room leaves the file as it was.
  zelkor::testing::fail_next("WAL-000001.log", zelkor::testing::FileFault::FailSync);
  ASSERT_FALSE(log->append(frame(seq + 1, {Op::put("lost", "x")})));
  EXPECT_EQ(std::filesystem::file_size(path), grown);
  EXPECT_EQ(log->length(), frames);
  append(10);
  log.reset();
  EXPECT_EQ(std::filesystem::file_size(path), log_length_after(want));

  // A writer that stopped without trimming: zeros after the frames.
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    const std::string zeros(70000, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open_log(path, log, opened), want);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(opened.cut_bytes, 0u);
  append(10);
  log.reset();
  EXPECT_EQ(open_log(path, log, opened), want);

  // A torn frame (a write never acknowledged) and zeros after it: a torn
  // tail, cut.
  const uint64_t whole = log->length();
  const Bytes torn = frame(seq + 1, {Op::put("torn", Bytes(500, 't'))});
  log.reset();
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(torn.data(), static_cast<std::streamsize>(torn.size() / 2));
  }
  std::filesystem::resize_file(path, whole + torn.size() / 2 + 5000);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open_log(path, log, opened), want);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("torn tail cut"), std::string::npos);
  EXPECT_EQ(opened.cut_bytes, torn.size() / 2 + 5000);
}

// A log whose directory is moved while it is open (and a folder made at
// the old name): appends go on into the moved file, no reset is made, and
// the close writes its mark and trims the log where it went, without a
// word, nothing at the old name; the moved log reopens with every frame,
// its mark there matching what it holds.
TEST(LogWriterTest, AMovedLogWritesNothingAtItsOldNameAndReopensWhereItWent) {
  zelkor::testing::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::unique_ptr<LogWriter> log;
  LogOpened opened;
  open_log(dir / "a" / "WAL-000001.log", log, opened);
  ASSERT_TRUE(log);
  std::vector<Applied> want;
  auto append = [&](uint64_t seq) {
    const Op op = Op::put(fmt::format("k{}", seq), Bytes(1000, static_cast<char>('a' + seq % 26)));
    ASSERT_TRUE(log->append(frame(seq, {op})));
    want.push_back({seq, op});
  };
  // Past 64 KiB: the log has grown ahead and its mark claims the room.
  for (uint64_t seq = 1; seq <= 100; ++seq) append(seq);
  std::filesystem::rename(dir / "a", dir / "b");
  std::filesystem::create_directories(dir / "a");
  for (uint64_t seq = 101; seq <= 300; ++seq) append(seq);
  auto reset = log->reset(log->length());
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().message.find("is no longer the directory the store opened"), std::string::npos)
      << reset.error().display();
  const uint64_t frames = log->length();
  ::testing::internal::CaptureStderr();
  log.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a"));
  EXPECT_EQ(std::filesystem::file_size(dir / "b" / "WAL-000001.log"), frames);
  EXPECT_EQ(LogMark::read(dir / "b" / "WAL-000001.mark").value(), (LogMark{300, frames}));
  EXPECT_EQ(open_log(dir / "b" / "WAL-000001.log", log, opened), want);
}

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& p, BytesView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A log whose directory is moved right after any check of a reset that it
// still stands at its name, with a copy put at the old name: the reset's
// new file and rename and the mark go to the moved directory, and the copy
// keeps every entry. The moved log reopens with its frames, all of them or
// those after the cut, and the mark its close wrote there records them.
TEST(LogWriterTest, ALogMovedAfterAnyCheckOfAResetOrCloseLeavesACopyAtItsOldNameWhole) {
  using Entries = std::map<std::string, Bytes>;
  auto entries_of = [](const std::filesystem::path& dir) {
    Entries out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out[e.path().filename().string()] = read_bytes(e.path());
    }
    return out;
  };
  uint64_t nth = 1;
  for (;; ++nth) {
    SCOPED_TRACE(nth);
    zelkor::testing::TempDir dir;
    const std::filesystem::path a = dir / "a", b = dir / "b";
    std::filesystem::create_directories(a);
    std::unique_ptr<LogWriter> log;
    LogOpened opened;
    open_log(a / "WAL-000001.log", log, opened);
    ASSERT_TRUE(log);
    std::vector<Applied> all;
    auto append = [&](uint64_t seq) {
      const Op op = Op::put(fmt::format("k{}", seq), Bytes(1000, static_cast<char>('a' + seq % 26)));
      ASSERT_TRUE(log->append(frame(seq, {op})));
      all.push_back({seq, op});
    };
    // Past 64 KiB: the log has grown ahead and its mark claims the room.
    for (uint64_t seq = 1; seq <= 100; ++seq) append(seq);
    const uint64_t cut = log->length();
    append(101);
    std::optional<Entries> put;
    zelkor::testing::after_status(std::filesystem::canonical(a), nth, [&] {
      std::filesystem::rename(a, b);
      std::filesystem::copy(b, a);
      put = entries_of(a);
    });
    ::testing::internal::CaptureStderr();
    if (log->reset(cut)) append(102);
    log.reset();
    (void)::testing::internal::GetCapturedStderr();
    zelkor::testing::after_status({}, 1, nullptr);
    if (!put) break;
    EXPECT_EQ(entries_of(a), *put);
    const auto closed = LogMark::read(b / "WAL-000001.mark");
    ASSERT_TRUE(closed && *closed) << (closed ? "no mark" : closed.error().display());
    EXPECT_EQ((*closed)->length, std::filesystem::file_size(b / "WAL-000001.log"));
    const std::vector<Applied> replayed = open_log(b / "WAL-000001.log", log, opened);
    const bool whole = replayed == all;
    const bool after_cut = replayed == std::vector<Applied>(all.begin() + 100, all.end());
    EXPECT_TRUE(whole || after_cut) << replayed.size() << " frames";
  }
  EXPECT_GT(nth, 2u);  // the reset's two checks at least
}

// The mark's 30 bytes round-trip; damaged ones are refused by the decoder
// and, beside a log, by opening it, which leaves both files as they were.
TEST(LogMarkTest, DecodesItsOwnBytesAndRefusesDamagedOnes) {
  const LogMark mark{41, 131166};
  const Bytes good = mark.encode();
  ASSERT_EQ(good.size(), 30u);
  EXPECT_EQ(good.substr(0, 6), Bytes("ZLWM\x01\x00", 6));
  EXPECT_EQ(*LogMark::decode(good), mark);
  auto with_version = [&](uint16_t v) {
    Bytes b = good.substr(0, 4);
    common::put_u16_le(b, v);
    b += good.substr(6, 16);
    common::put_u64_le(b, checksum64(b));
    return b;
  };
  Bytes bad_magic = good, flipped = good;
  bad_magic[0] = 'X';
  flipped[10] ^= 0x01;
  const std::pair<Bytes, FormatError> cases[] = {
      {good.substr(0, 29), FormatError::corrupt("WAL mark must be 30 bytes, got 29")},
      {good + "!", FormatError::corrupt("WAL mark must be 30 bytes, got 31")},
      {bad_magic, FormatError::corrupt("WAL mark bad magic")},
      {with_version(2), FormatError::unsupported("WAL mark format version 2 (this build: 1)")},
      {flipped, FormatError::corrupt("WAL mark checksum mismatch")},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(LogMark::decode(bytes).error(), want);

  zelkor::testing::TempDir dir;
  const auto path = dir / "WAL-000001.log";
  const Bytes log = frame(1, {Op::put("a", "1")});
  std::ofstream(path, std::ios::binary) << log;
  std::ofstream(dir / "WAL-000001.mark", std::ios::binary) << flipped;
  LogOpened opened;
  auto refused = LogWriter::open(path, [](uint64_t, Op) -> Status { return {}; }, opened);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FormatError::corrupt("WAL mark checksum mismatch"));
  EXPECT_EQ(std::filesystem::file_size(path), log.size());
  EXPECT_EQ(std::filesystem::file_size(dir / "WAL-000001.mark"), flipped.size());
}

// One log as a crash leaves it (its zero room still there) and as a clean
// close leaves it: every header byte of its first, a middle, its
// second-to-last and its last frame flipped, a cut at every frame boundary
// and inside the room, a page of its tail zeroed. Each opens with every
// frame before the damage and none of the intact frames after it (a cut
// takes frames away: such a log never opens), or is refused, untouched,
// with the damage text or the lost-frames text.
TEST(LogWriterTest, DamagedOrCutLogsOpenWithoutLossOrAreRefused) {
  zelkor::testing::TempDir dir;
  const auto source = dir / "WAL-000001.log";
  std::vector<Bytes> frames;
  std::vector<uint64_t> starts;
  Bytes killed, killed_mark, closed, closed_mark;
  {
    std::unique_ptr<LogWriter> log;
    LogOpened opened;
    open_log(source, log, opened);
    ASSERT_TRUE(log);
    uint64_t at = 0;
    for (uint64_t seq = 1; at < 100000; ++seq) {
      frames.push_back(frame(seq, {Op::put(fmt::format("k{}", seq), Bytes(700 + seq * 7 % 600, static_cast<char>('a' + seq % 26)))}));
      starts.push_back(at);
      at += frames.back().size();
      ASSERT_TRUE(log->append(frames.back()));
    }
    starts.push_back(at);
    killed = read_bytes(source);
    killed_mark = read_bytes(dir / "WAL-000001.mark");
  }
  closed = read_bytes(source);
  closed_mark = read_bytes(dir / "WAL-000001.mark");
  const size_t n = frames.size();
  const uint64_t frames_end = starts[n];
  ASSERT_GT(killed.size(), frames_end) << "the crashed log keeps its room";
  ASSERT_EQ(closed.size(), frames_end);
  const LogMark crash_mark = *LogMark::decode(killed_mark);
  EXPECT_LT(crash_mark.seq, n) << "frames after the last growth step are not in the mark";

  struct Row {
    std::string name;
    Bytes log;
    bool frames_cut = false;  // the file ends before the last frame did
  };
  auto rows_of = [&](const Bytes& image) {
    std::vector<Row> rows = {{"intact", image}};
    for (size_t f : {size_t{0}, n / 2, n - 2, n - 1}) {
      for (size_t b = 0; b < kFrameHeaderSize; ++b) {
        for (int mask : {0x01, 0x80, 0xff}) {
          Bytes log = image;
          log[starts[f] + b] ^= static_cast<char>(mask);
          rows.push_back({fmt::format("frame {} header byte {} ^ {:#x}", f, b, mask), log});
        }
      }
    }
    for (size_t f = 0; f <= n; ++f) {
      rows.push_back({fmt::format("cut at frame {}", f), image.substr(0, starts[f]), f < n});
    }
    for (uint64_t cut : {frames_end + 1, (frames_end + image.size()) / 2, uint64_t{image.size()} - 1}) {
      if (cut < image.size()) rows.push_back({fmt::format("cut at {} in the room", cut), image.substr(0, cut)});
    }
    for (uint64_t page = starts[n - 4] / 4096; page * 4096 < frames_end; ++page) {
      Bytes log = image;
      const uint64_t to = std::min<uint64_t>((page + 1) * 4096, log.size());
      std::fill(log.begin() + static_cast<ptrdiff_t>(page * 4096), log.begin() + static_cast<ptrdiff_t>(to), '\0');
      rows.push_back({fmt::format("page {} zeroed", page), log});
    }
    return rows;
  };

  const auto row_dir = dir / "row";
  const auto path = row_dir / "WAL-000001.log";
  size_t opened_whole = 0, opened_short = 0, refused_damage = 0, refused_lost = 0;
  for (const auto& [image, mark_bytes, name] :
       {std::tuple{&killed, &killed_mark, "crashed"}, std::tuple{&closed, &closed_mark, "closed"}}) {
    const LogMark mark = *LogMark::decode(*mark_bytes);
    for (const Row& row : rows_of(*image)) {
      SCOPED_TRACE(fmt::format("{} log, {}", name, row.name));
      std::filesystem::remove_all(row_dir);
      std::filesystem::create_directory(row_dir);
      write_bytes(path, row.log);
      write_bytes(row_dir / "WAL-000001.mark", *mark_bytes);
      auto intact = [&](size_t f) {
        return starts[f] + frames[f].size() <= row.log.size() &&
               BytesView(row.log).substr(starts[f], frames[f].size()) == frames[f];
      };
      // The first frame the row damaged or took away, and the next intact one.
      size_t damaged = 0;
      while (damaged < n && intact(damaged)) ++damaged;
      size_t next = damaged + 1;
      while (next < n && !intact(next)) ++next;
      std::vector<Applied> applied;
      LogOpened opened;
      ::testing::internal::CaptureStderr();
      auto log = LogWriter::open(path, [&](uint64_t seq, Op op) -> Status {
        applied.push_back({seq, std::move(op)});
        return {};
      }, opened, false);
      ::testing::internal::GetCapturedStderr();
      if (log) {
        ASSERT_FALSE(row.frames_cut);
        ASSERT_GE(next, n) << "an intact frame after the damage was dropped";
        ASSERT_EQ(applied.size(), damaged);
        for (size_t f = 0; f < damaged; ++f) ASSERT_EQ(applied[f].seq, f + 1);
        (damaged == n ? opened_whole : opened_short) += 1;
        continue;
      }
      EXPECT_EQ(read_bytes(path), row.log) << "a refused log is left as it was";
      if (next < n) {
        ASSERT_EQ(log.error(), FormatError::corrupt(fmt::format(
                                   "WAL damage at offset {} with valid frames after (next at {})", starts[damaged],
                                   starts[next])));
        ++refused_damage;
      } else {
        ASSERT_EQ(log.error(), FormatError::corrupt(fmt::format(
                                   "WAL {} lost acknowledged frames: it replays {} bytes through sequence {}, but {} "
                                   "bytes through sequence {} were synced",
                                   path.string(), starts[damaged], damaged, mark.length, mark.seq)));
        ++refused_lost;
      }
    }
  }
  // Both ends of the rule are reached: the crashed log's last frame, newer
  // than its mark, goes as a torn tail; its room may be cut.
  EXPECT_GT(opened_whole, 2u);
  EXPECT_GT(opened_short, 0u);
  EXPECT_GT(refused_damage, 0u);
  EXPECT_GT(refused_lost, 0u);
}

}  // namespace
}  // namespace zelkor::storage
