#include "storage/wal_reader.h"

#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/file_bytes.h"
#include "storage/fuzz_iters.h"
#include "storage/memory_log.h"
#include "storage/wal_writer.h"
#include "support/temp_dir.h"

// Names of their own: the tests share unity batches with the log's other tests.
namespace zelkor::storage::wal_reader_test {
namespace {

using Kind = FormatError::Kind;

Bytes framed(uint64_t seq, std::vector<Op> ops) { return *encode_frame(seq, ops); }

// A header with the right magic, version and kind claiming `length` bytes
// of frame (at least the 27 of an empty payload).
Bytes frame_header(uint64_t seq, uint64_t length) {
  Bytes out(kFrameMagic);
  common::put_u16_le(out, kFrameVersion);
  out.push_back(static_cast<char>(kFrameKind));
  common::put_u64_le(out, seq);
  common::put_u32_le(out, static_cast<uint32_t>(length - kFrameOverhead));
  return out;
}

FormatError damage_error(uint64_t at, uint64_t next) {
  return FormatError::corrupt(fmt::format("WAL damage at offset {} with valid frames after (next at {})", at, next));
}

// Acknowledged frames, one of them holding frames numbered above them all
// in its value, then a write that never finished: a frame whose value
// holds whole frames numbered above too, torn inside the third of them. A
// flipped bit in any byte of an acknowledged frame with an intact one
// after it is refused, however the file ends: after its last frame, in a
// torn write, in the writer's zero room or in both; so are a flipped
// length field with one more flipped byte and a zeroed header. Refused logs refuse
// the same way at every open and are left as they were. Damage in the last
// acknowledged frame and a torn write alone are cut with the warning line,
// and the cut keeps every frame before them.
TEST(WalDamage, DamagedFramesBeforeATornWriteAreRefusedAndATornWriteAloneIsCut) {
  std::vector<Bytes> frames;
  std::vector<uint64_t> starts;
  std::vector<Applied> all;
  Bytes log;
  const size_t n = 8;
  for (uint64_t seq = 1; seq <= n; ++seq) {
    Bytes value(200 + seq * 97 % 700, static_cast<char>('a' + seq));
    // A user may store a log: its frames outnumber every frame here.
    if (seq == 4) value = framed(100, {Op::put("x", "1")}) + framed(101, {Op::del("y")});
    const Op op = Op::put(fmt::format("key{}", seq), value);
    starts.push_back(log.size());
    frames.push_back(framed(seq, {op}));
    all.push_back({seq, op});
    log += frames.back();
  }
  const uint64_t frames_end = log.size();
  Bytes held;
  std::vector<uint64_t> held_starts;
  for (uint64_t seq = 200; seq < 204; ++seq) {
    held_starts.push_back(held.size());
    held += framed(seq, {Op::put(fmt::format("h{}", seq), Bytes(150, 'h'))});
  }
  const Bytes unfinished = framed(n + 1, {Op::put("unfinished", held + Bytes(300, 'u'))});
  // The value starts after the header, the op count, the tag, the key and
  // the value length.
  const uint64_t value_at = kFrameHeaderSize + 4 + 1 + 4 + 10 + 4;
  const Bytes torn = unfinished.substr(0, value_at + held_starts[2] + 40);

  const std::vector<std::pair<std::string, Bytes>> tails = {
      {"no tail", ""},
      {"a torn write", torn},
      {"zero room", Bytes(8192, '\0')},
      {"a torn write in zero room", torn + Bytes(unfinished.size() - torn.size() + 4096, '\0')},
  };
  struct Row {
    std::string name;
    Bytes log;
    std::optional<size_t> damaged;  // the acknowledged frame flipped
  };
  std::vector<Row> rows;
  for (const auto& [tail_name, tail] : tails) {
    rows.push_back({"intact, " + tail_name, log + tail, std::nullopt});
    for (size_t f : {size_t{0}, size_t{3}, n - 2, n - 1}) {
      const uint64_t size = frames[f].size();
      const std::vector<std::pair<std::string, uint64_t>> bytes = {
          {"magic", 0},          {"version", 4},          {"kind", 6},     {"sequence low", 7},
          {"sequence high", 14}, {"length low", 15},      {"length high", 18}, {"op count", 19},
          {"value", size / 2},   {"checksum", size - 1},
      };
      for (const auto& [byte_name, at] : bytes) {
        for (int mask : {0x01, 0x80}) {
          Bytes damaged = log + tail;
          damaged[starts[f] + at] ^= static_cast<char>(mask);
          rows.push_back({fmt::format("frame {} {} ^ {:#x}, {}", f, byte_name, mask, tail_name), damaged, f});
        }
        // The length field and one more byte: neither end of the frame is
        // left to place the next one. (A length then claiming more than
        // the file holds looks like a torn write's header.)
        if (at != 15 && at != 18) {
          Bytes damaged = log + tail;
          damaged[starts[f] + 15] ^= 1;
          damaged[starts[f] + at] ^= 1;
          rows.push_back({fmt::format("frame {} length low and {} ^ 0x1, {}", f, byte_name, tail_name), damaged, f});
        }
      }
      Bytes zeroed = log + tail;
      std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(starts[f]), kFrameHeaderSize, '\0');
      rows.push_back({fmt::format("frame {} header zeroed, {}", f, tail_name), zeroed, f});
    }
  }

  zelkor::testing::TempDir dir;
  const auto path = dir / "WAL-000001.log";
  size_t refused = 0, cut = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir / "WAL-000001.mark");
    write_file(path, row.log);
    const bool refuse = row.damaged && *row.damaged + 1 < n;
    for (int attempt = 0; attempt < (refuse ? 3 : 1); ++attempt) {
      std::vector<Applied> applied;
      LogOpened opened;
      ::testing::internal::CaptureStderr();
      auto opened_log = LogWriter::open(path, [&](uint64_t seq, Op op) -> Status {
        applied.push_back({seq, std::move(op)});
        return {};
      }, opened, false);
      const std::string warned = ::testing::internal::GetCapturedStderr();
      if (refuse) {
        ASSERT_FALSE(opened_log) << "attempt " << attempt;
        EXPECT_EQ(opened_log.error(), damage_error(starts[*row.damaged], starts[*row.damaged + 1]))
            << "attempt " << attempt;
        EXPECT_EQ(*read_own_file(path, kNoReadLimit), row.log) << "attempt " << attempt;
        ++refused;
        continue;
      }
      ASSERT_TRUE(opened_log) << opened_log.error();
      // Only the damaged last acknowledged frame may go; no other does.
      const uint64_t kept = row.damaged ? starts[n - 1] : frames_end;
      EXPECT_EQ(opened.valid_length, kept);
      EXPECT_EQ(applied, std::vector<Applied>(all.begin(), all.begin() + (row.damaged ? n - 1 : n)));
      const bool zeros_only = std::all_of(row.log.begin() + static_cast<ptrdiff_t>(kept), row.log.end(),
                                          [](char c) { return c == 0; });
      if (zeros_only) {
        EXPECT_EQ(opened.cut_bytes, 0u);
        EXPECT_EQ(warned, "");
      } else {
        EXPECT_EQ(opened.cut_bytes, row.log.size() - kept);
        EXPECT_EQ(warned, fmt::format("zelkor-v2: WAL-000001.log: torn tail cut at offset {} ({} bytes removed)\n",
                                      kept, row.log.size() - kept));
        ++cut;
      }
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(cut, 0u);
}

// A torn last write whose value is made of frame-like headers claiming
// bodies within the file: the search for a later frame reads the log a few
// times at most, never each header's body. The headers claim half the
// value, or run back to back with rising sequence numbers, or each claim
// exactly the rest of the file, some numbered as the frame after the torn
// one; the torn write's own header is whole or lost; the file ends in the
// tear or in zero room. The value is larger than replay's read-ahead
// window, so that every body read counts.
TEST(WalDamage, TornValueOfFrameHeadersIsCutReadingTheLogAFewTimes) {
  const Bytes before = framed(1, {Op::put("a", "1")}) + framed(2, {Op::put("b", "2")});
  const uint64_t value_bytes = uint64_t{3} << 20;
  const uint64_t step = frame_header(0, kFrameOverhead).size();
  // The value's offset in the file: the frames before, the header, the op
  // count, the tag, the key "v" and the value length.
  const uint64_t value_at = before.size() + kFrameHeaderSize + 4 + 1 + 4 + 1 + 4;
  const uint64_t torn_at = value_at + value_bytes - 10;
  using Pattern = std::function<Bytes(uint64_t at)>;
  const std::vector<std::pair<std::string, Pattern>> patterns = {
      {"half the value", [&](uint64_t) { return frame_header(1 << 20, value_bytes / 2); }},
      {"back to back", [&](uint64_t at) { return frame_header(100 + at, 2 * step); }},
      {"to the file's end",
       [&](uint64_t at) { return frame_header(100 + at, std::max(torn_at - (value_at + at), kFrameOverhead)); }},
      {"half the value, numbered next", [&](uint64_t) { return frame_header(4, value_bytes / 2); }},
      {"to the file's end, numbered next",
       [&](uint64_t at) { return frame_header(4, std::max(torn_at - (value_at + at), kFrameOverhead)); }},
  };
  for (const auto& [name, header_at] : patterns) {
    Bytes value;
    while (value.size() < value_bytes) value += header_at(value.size());
    value.resize(value_bytes);
    Bytes last = framed(3, {Op::put("v", value)});
    for (const bool header_lost : {false, true}) {
      if (header_lost) std::fill_n(last.begin(), kFrameHeaderSize, '\0');
      for (uint64_t room : {uint64_t{0}, uint64_t{70000}}) {
        SCOPED_TRACE(fmt::format("{}, header {}, {} bytes of room", name, header_lost ? "lost" : "whole", room));
        const Bytes log = before + last.substr(0, torn_at - before.size()) + Bytes(room, '\0');
        // Over this budget the read fails, so a search that reads a body per
        // header fails at once instead of running for minutes.
        MemoryLog file(log, 6 * log.size());
        std::vector<uint64_t> seqs;
        auto r = replay_reader(file, [&](uint64_t seq, Op) -> Status {
          seqs.push_back(seq);
          return {};
        });
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->first, before.size());
        EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2}));
      }
    }
  }
}

// Random logs, some of whose values hold frames numbered above or below
// them all, with one bit flipped in a random byte of a random acknowledged
// frame, or none, and ending after their last frame, in a torn write whose
// value may hold frames too (torn anywhere but right after one of them), in
// zero room or in both. A flip with an acknowledged frame after it is
// refused at the flipped frame; a flip in the last acknowledged frame
// cuts it or is refused at it; a log without a flip loses no frame.
TEST(WalDamage, OneFlippedBitBeforeTheLastFrameIsRefusedAndATearAloneLosesNothing) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(75));
  const uint64_t iters = zelkor::testing::fuzz_iters(500);
  // A value of random letters, sometimes holding whole frames; the offsets
  // where those frames end within it are added to `ends`.
  auto value_of = [&](std::vector<uint64_t>* ends) {
    Bytes value(rng() % 120, static_cast<char>('a' + rng() % 26));
    if (rng() % 2 == 0) {
      for (uint64_t k = 1 + rng() % 3; k > 0; --k) {
        value += framed(rng() % 40, {Op::put(Bytes(1 + rng() % 5, 'k'), Bytes(rng() % 60, 'v'))});
        if (ends) ends->push_back(value.size());
        if (rng() % 2 == 0) value += Bytes(rng() % 30, 'w');
      }
    }
    return value;
  };
  size_t refused = 0, cut_last = 0, torn_kept = 0;
  for (uint64_t it = 0; it < iters; ++it) {
    SCOPED_TRACE(fmt::format("iteration {}", it));
    std::vector<uint64_t> starts;
    std::vector<size_t> ops_before;
    size_t ops = 0;
    Bytes log;
    uint64_t seq = rng() % 5;
    const size_t n = 2 + rng() % 7;
    for (size_t f = 0; f < n; ++f) {
      seq += 1 + rng() % 3;
      std::vector<Op> frame_ops;
      for (size_t k = 1 + rng() % 3; k > 0; --k) {
        switch (rng() % 3) {
          case 0: frame_ops.push_back(Op::put(Bytes(1 + rng() % 8, 'k'), value_of(nullptr))); break;
          case 1: frame_ops.push_back(Op::del(Bytes(1 + rng() % 8, 'd'))); break;
          default: frame_ops.push_back(Op::put_with_id(ReplicaId{rng() % 9}, "r", value_of(nullptr))); break;
        }
      }
      starts.push_back(log.size());
      ops_before.push_back(ops);
      ops += frame_ops.size();
      log += framed(seq, frame_ops);
    }
    const uint64_t frames_end = log.size();
    std::optional<size_t> flipped;
    if (rng() % 3 != 0) {
      flipped = rng() % n;
      const uint64_t end = *flipped + 1 < n ? starts[*flipped + 1] : frames_end;
      log[starts[*flipped] + rng() % (end - starts[*flipped])] ^= static_cast<char>(1 << (rng() % 8));
    }
    const uint64_t tail = rng() % 4;
    if (tail & 1) {
      std::vector<uint64_t> ends;
      const Bytes value = value_of(&ends);
      const Bytes unfinished = framed(seq + 1, {Op::put("t", value)});
      // The value follows the header, the op count, the tag, the key and
      // its length.
      const uint64_t value_at = kFrameHeaderSize + 4 + 1 + 4 + 1 + 4;
      uint64_t cut = 1 + rng() % (unfinished.size() - 1);
      // Torn right after a frame its value holds, the write would look like
      // the log's own frames up to the tear.
      while (std::find(ends.begin(), ends.end(), cut - std::min(cut, value_at)) != ends.end() && cut > value_at) --cut;
      log += unfinished.substr(0, cut);
      if (tail & 2) log += Bytes(unfinished.size() - cut + rng() % 5000, '\0');
    } else if (tail & 2) {
      log += Bytes(1 + rng() % 5000, '\0');
    }

    MemoryLog file(log);
    size_t applied = 0;
    auto r = replay_reader(file, [&](uint64_t, Op) -> Status {
      ++applied;
      return {};
    });
    const std::string damage_at =
        flipped ? fmt::format("WAL damage at offset {} with valid frames after", starts[*flipped]) : "";
    if (flipped && (*flipped + 1 < n || !r)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::Corrupt);
      EXPECT_EQ(r.error().message.substr(0, damage_at.size()), damage_at);
      EXPECT_EQ(applied, ops_before[*flipped]);
      ++refused;
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const uint64_t kept = flipped ? starts[*flipped] : frames_end;
    EXPECT_EQ(r->first, kept);
    EXPECT_EQ(applied, flipped ? ops_before[*flipped] : ops);
    (flipped ? cut_last : torn_kept) += 1;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(cut_last, 0u);
  EXPECT_GT(torn_kept, 0u);
}

// Damage over two frames (a range zeroed across the end of one and the
// header of the next) hides where the frame after them starts; the intact
// frames that run from there to the log's end are found all the same, also
// when a value inside the damage holds a header that claims a frame
// reaching past their start.
TEST(WalDamage, DamageOverTwoFramesIsRefusedWhenIntactFramesRunToTheEnd) {
  std::vector<uint64_t> starts;
  std::vector<Bytes> values;
  for (uint64_t seq = 1; seq <= 6; ++seq) values.push_back(Bytes(300, static_cast<char>('a' + seq)));
  auto build = [&] {
    Bytes log;
    starts.clear();
    for (uint64_t seq = 1; seq <= 6; ++seq) {
      starts.push_back(log.size());
      log += framed(seq, {Op::put(fmt::format("k{}", seq), values[seq - 1])});
    }
    return log;
  };
  Bytes plain = build();
  const uint64_t frame_size = starts[1] - starts[0];
  // Frame 3's value holds a header, numbered above every frame, that
  // claims a frame ending inside frame 6. The value follows the frame's
  // header, the op count, the tag, the key "k3" and the value length.
  const uint64_t header_at = starts[2] + kFrameHeaderSize + 4 + 1 + 4 + 2 + 4 + 100;
  values[2].replace(100, kFrameHeaderSize, frame_header(50, starts[5] + 100 - header_at));
  ASSERT_EQ(frame_size, starts[1] - starts[0]);
  Bytes holding = build();
  for (Bytes* log : {&plain, &holding}) {
    SCOPED_TRACE(log == &plain ? "plain values" : "a value holding a header");
    std::fill(log->begin() + static_cast<ptrdiff_t>(starts[2] - 30),
              log->begin() + static_cast<ptrdiff_t>(starts[2] + 10), '\0');
    MemoryLog file(*log);
    size_t applied = 0;
    auto r = replay_reader(file, [&](uint64_t, Op) -> Status {
      ++applied;
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), damage_error(starts[1], starts[3]));
    EXPECT_EQ(applied, 1u);
  }
}

}  // namespace
}  // namespace zelkor::storage::wal_reader_test
