#include "storage/wal_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace zelkor::storage {

// A crash tears only the last write, so bad bytes at the end are a torn
// tail and are cut; a bad frame with a valid frame after it cannot come from
// a crash: that is damage, and open refuses the log rather than drop frames.

namespace {

constexpr size_t kScanWindow = 65536;

}  // namespace

Result<std::optional<std::pair<uint64_t, uint64_t>>> validate_frame_at(const File& file, uint64_t offset,
                                                                       uint64_t file_len) {
  using Out = std::optional<std::pair<uint64_t, uint64_t>>;
  auto frame = ZK_TRY(read_frame_bytes(file, offset, file_len));
  if (!frame || !frame_checksum_ok(frame->bytes)) return Out{};
  ZK_CHECK(walk_payload(frame_payload(frame->bytes), [](Op) -> Status { return {}; }));
  return Out{std::pair{frame->seq, static_cast<uint64_t>(frame->bytes.size())}};
}

Result<std::optional<uint64_t>> find_valid_frame_after(const File& file, uint64_t start, uint64_t end) {
  using Out = std::optional<uint64_t>;
  std::vector<char> buf(kScanWindow, '\0');
  uint64_t pos = start;
  while (pos < end) {
    size_t window = static_cast<size_t>(std::min<uint64_t>(end - pos, kScanWindow));
    if (end - pos < 4) return Out{};
    auto got = file.read_at(pos, buf.data(), window);
    if (!got) return common::fail(wal_read_error(pos, got.error()));
    if (*got < 4) return Out{};
    for (size_t i = 0; i + 4 <= *got; ++i) {
      if (std::memcmp(buf.data() + i, kFrameMagic.data(), 4) != 0) continue;
      auto frame = ZK_TRY(read_frame_bytes(file, pos + i, end));
      if (!frame || !frame_checksum_ok(frame->bytes)) continue;
      if (!walk_payload(frame_payload(frame->bytes), [](Op) -> Status { return {}; })) continue;
      return Out{pos + i};
    }
    if (*got < window) return Out{};
    pos += window - 3;
  }
  return Out{};
}

Result<bool> all_zero(const File& file, uint64_t from, uint64_t to) {
  std::vector<char> buf(kScanWindow, '\0');
  for (uint64_t pos = from; pos < to;) {
    const size_t window = static_cast<size_t>(std::min<uint64_t>(to - pos, kScanWindow));
    auto got = file.read_at(pos, buf.data(), window);
    if (!got) return common::fail(wal_read_error(pos, got.error()));
    if (*got < window) return false;
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(window), [](char c) { return c != 0; })) {
      return false;
    }
    pos += window;
  }
  return true;
}

namespace {

// The header of a whole, checksummed, decodable frame at `at`, else
// nullopt; only read errors are errors.
Result<std::optional<FrameHeader>> sound_frame_at(const File& log, uint64_t at, uint64_t file_len) {
  using Out = std::optional<FrameHeader>;
  auto frame = ZK_TRY(read_frame_bytes(log, at, file_len));
  if (!frame || !frame_checksum_ok(frame->bytes)) return Out{};
  if (!walk_payload(frame_payload(frame->bytes), [](Op) -> Status { return {}; })) return Out{};
  return Out{FrameHeader{frame->seq, frame->bytes.size()}};
}

// Whether the bytes from `bad_at` to `next` are a whole frame once its
// length field says it ends at `next`: then it was written whole, and only
// its length was damaged afterwards.
Result<bool> whole_but_its_length(const File& log, uint64_t bad_at, uint64_t next) {
  const uint64_t size = next - bad_at;
  if (size < kFrameOverhead || size - kFrameOverhead > std::numeric_limits<uint32_t>::max()) return false;
  // Bounded by the file: both offsets lie in it.
  Bytes frame(size, '\0');
  auto got = log.read_at(bad_at, frame.data(), frame.size());
  if (!got) return common::fail(wal_read_error(bad_at, got.error()));
  if (*got < size) return false;
  FrameOut(frame.data() + kFrameHeaderSize - sizeof(uint32_t)).put(static_cast<uint32_t>(size - kFrameOverhead));
  return frame_checksum_ok(frame);
}

// The frame length that the length field at `at` gives, whatever the other
// header bytes hold; nullopt when fewer than a header's bytes remain.
Result<std::optional<uint64_t>> length_field_at(const File& log, uint64_t at, uint64_t file_len) {
  using Out = std::optional<uint64_t>;
  if (at > file_len || file_len - at < kFrameHeaderSize) return Out{};
  constexpr uint64_t kField = kFrameHeaderSize - sizeof(uint32_t);
  char raw[sizeof(uint32_t)];
  auto got = log.read_at(at + kField, raw, sizeof raw);
  if (!got) return common::fail(wal_read_error(at + kField, got.error()));
  if (*got < sizeof raw) return Out{};
  return Out{common::get_u32_le(raw) + kFrameOverhead};
}

// Where the log's bytes end, `from` or after: the offset after the last
// non-zero byte, since the writer's room ahead of its frames is zeros.
Result<uint64_t> data_end(const File& log, uint64_t from, uint64_t file_len) {
  // Read back to front in steps as large as the read-ahead window, which
  // such reads bypass.
  constexpr uint64_t kStep = uint64_t{1} << 20;
  std::vector<char> buf;
  for (uint64_t to = file_len; to > from;) {
    const size_t step = static_cast<size_t>(std::min(to - from, kStep));
    buf.resize(step);
    auto got = log.read_at(to - step, buf.data(), step);
    if (!got) return common::fail(wal_read_error(to - step, got.error()));
    if (*got < step) return to;
    const auto last = std::find_if(buf.rbegin(), buf.rend(), [](char c) { return c != 0; });
    if (last != buf.rend()) return to - static_cast<uint64_t>(last - buf.rbegin());
    to -= step;
  }
  return from;
}

// Finds the magic front to back in one buffer: while the offsets asked for
// only grow, no byte is read twice.
class MagicScan {
 public:
  MagicScan(const File& log, uint64_t end) : log_(log), end_(end), buf_(kScanWindow, '\0') {}

  // The first offset at or after `from` where the magic lies whole before
  // the end, else nullopt.
  Result<std::optional<uint64_t>> next(uint64_t from) {
    using Out = std::optional<uint64_t>;
    constexpr size_t kMagic = kFrameMagic.size();
    while (from < end_ && end_ - from >= kMagic) {
      if (from < at_ || from - at_ >= len_ || len_ - (from - at_) < kMagic) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end_ - from, kScanWindow));
        auto got = log_.read_at(from, buf_.data(), want);
        if (!got) return common::fail(wal_read_error(from, got.error()));
        at_ = from;
        len_ = *got;
        ended_ = len_ < want;
        if (len_ < kMagic) return Out{};
      }
      const std::string_view held(buf_.data() + (from - at_), len_ - (from - at_));
      if (const size_t hit = held.find(kFrameMagic); hit != std::string_view::npos) return Out{from + hit};
      // Windows overlap by less than the magic, so one across the edge is
      // still found.
      if (ended_ || at_ + len_ >= end_) return Out{};
      from = at_ + len_ - (kMagic - 1);
    }
    return Out{};
  }

 private:
  const File& log_;
  const uint64_t end_;
  std::vector<char> buf_;
  uint64_t at_ = 0;
  size_t len_ = 0;
  bool ended_ = false;  // the file ended within the buffer
};

// The search for a later frame of the log after the bad frame at `bad_at`.
//
// A crash tears only the last write, so a frame that was written after the
// bad one means the bad one is damage. But a torn write's value may hold
// bytes that form whole frames, so not every whole frame after it is a
// later one. A later frame is whole, has a sequence number above the last
// good frame's, and lies where bytes inside a value do not (unless they
// copy a log exactly up to the tear):
// - where the bad frame ends by its length field. Damage in any other byte
//   of a frame leaves that field telling where the next frame starts; a
//   torn write is followed only by the file's end or the writer's zero
//   room, never by a frame, and a value lies inside its own frame;
// - where the bad frame ends by the lengths of its own ops, when it is whole
//   once its length field says so: a torn write is never whole, so only
//   the length was damaged;
// - at the start of a run of back-to-back whole frames with rising sequence
//   numbers up to the log's end (the file's end, or the zero room, its last
//   checksum holding the last byte that is not zero): damage the two above
//   cannot place, over more than one frame. Bytes inside a torn value are
//   followed by the rest of that value, or its checksum. The run is looked
//   for after the bad frame, or inside it unless its length field and its
//   ops agree on where it ends;
// - anywhere after the bad frame's start, numbered as the frame after it
//   (two above the last good frame, or one above the bad frame's own
//   number; any number when no good frame comes before), unless the bad
//   frame's header holds a number above the last good frame's and a length
//   reaching the log's last byte, as a torn write's does: damage that left
//   neither end of the bad frame to place the next, before a torn write.
//   Bytes inside a torn value count only where they copy such a frame and
//   the torn write's own header was lost too.
// The first two place the frame after any damage of one frame, whatever
// the file's end looks like; the third needs the log's end intact; the
// fourth needs a header that does not pass for a torn write's.
//
// The search takes time linear in the log's length. A header's sequence
// number and bounds are checked, and the headers of a run followed to its
// end, before any body is read; what a run of headers leads to is kept for
// each offset it passes, so no header is followed twice. Only one run is
// checksummed, the first to reach the log's end: every later candidate lies
// inside its frames and stands or falls with them. The fourth search reads
// no candidate inside a frame it already found broken. Every frame's
// answer is kept. So no byte is checksummed more than a few times.
class LaterFrameSearch {
 public:
  // `log` is the log as replay reads it, front to back; `file` serves the
  // reads of single headers ahead of that.
  LaterFrameSearch(const File& log, const File& file, std::optional<uint64_t> prev_seq, uint64_t file_len)
      : log_(log), file_(file), prev_seq_(prev_seq), file_len_(file_len) {}

  // The first later frame, or nullopt when the bad frame is the torn last
  // write.
  Result<std::optional<uint64_t>> find(uint64_t bad_at) {
    bad_at_ = bad_at;
    if (const auto placed = ZK_TRY(placed_or_run(bad_at))) return placed;
    return next_numbered(bad_at);
  }

 private:
  // A later frame the bad frame's ends place, or one starting a run to the
  // log's end.
  Result<std::optional<uint64_t>> placed_or_run(uint64_t bad_at) {
    using Out = std::optional<uint64_t>;
    const auto length = ZK_TRY(length_field_at(log_, bad_at, file_len_));
    if (length) {
      const uint64_t next = bad_at + *length;
      if (ZK_TRY(candidate(log_, next)) && ZK_TRY(whole(next))) return Out{next};
    }
    uint64_t from = bad_at + 1;
    if (const auto by_ops = ZK_TRY(frame_end_by_ops(log_, bad_at, file_len_))) {
      if (length && *by_ops == bad_at + *length) {
        from = *by_ops;
      } else if (ZK_TRY(read_frame_header(log_, bad_at, file_len_)) && ZK_TRY(candidate(log_, *by_ops)) &&
                 ZK_TRY(whole_but_its_length(log_, bad_at, *by_ops))) {
        if (ZK_TRY(whole(*by_ops))) return by_ops;
        from = *by_ops;
      }
    }
    return run_to_end(from);
  }

  // A whole frame numbered as the one after the bad frame, anywhere after
  // its start, unless the bad frame's header looks like a torn write's.
  Result<std::optional<uint64_t>> next_numbered(uint64_t bad_at) {
    using Out = std::optional<uint64_t>;
    const uint64_t end = ZK_TRY(log_end(bad_at));
    const auto header = ZK_TRY(read_frame_header(log_, bad_at, file_len_));
    const bool numbered = header && (!prev_seq_ || header->seq > *prev_seq_);
    if (numbered && header->length >= end - bad_at) return Out{};
    // Each frame takes the next number, so the one after the bad frame is
    // two above the last good one, or one above the bad frame's own number
    // when its header holds (a failed write leaves a gap). Before the first
    // good frame nothing tells the number, and any whole frame counts.
    auto expected = [&](uint64_t seq) {
      if (!prev_seq_) return true;
      return seq > *prev_seq_ && (seq == *prev_seq_ + 2 || (numbered && seq == header->seq + 1));
    };
    MagicScan scan(log_, end);
    // A frame that did not check out is not read again for a candidate
    // inside it, so no byte is checksummed twice here.
    uint64_t checked_to = bad_at + 1;
    for (uint64_t pos = bad_at + 1; pos < end;) {
      const auto at = ZK_TRY(scan.next(pos));
      if (!at) return Out{};
      pos = *at + 1;
      if (*at < checked_to) continue;
      const auto next = ZK_TRY(read_frame_header(log_, *at, file_len_));
      if (!next || !expected(next->seq) || next->length > file_len_ - *at) continue;
      if (ZK_TRY(whole(*at))) return at;
      checked_to = *at + next->length;
    }
    return Out{};
  }

  // The header at `at` when it may start a later frame: right magic,
  // version and kind, a sequence number above the last good frame's, and
  // a length within the file.
  Result<std::optional<FrameHeader>> candidate(const File& file, uint64_t at) {
    using Out = std::optional<FrameHeader>;
    auto header = ZK_TRY(read_frame_header(file, at, file_len_));
    if (!header || (prev_seq_ && header->seq <= *prev_seq_) || header->length > file_len_ - at) return Out{};
    return header;
  }

  // Whether the frame at `at` is whole. The answers are kept, for the
  // searches after the first may reach the same frames.
  Result<bool> whole(uint64_t at) {
    if (const auto known = checked_.find(at); known != checked_.end()) return known->second;
    const bool answer = ZK_TRY(sound_frame_at(log_, at, file_len_)).has_value();
    checked_.emplace(at, answer);
    return answer;
  }

  // Where the log's bytes end, `from` (at or after the bad frame) or after;
  // read once.
  Result<uint64_t> log_end(uint64_t from) {
    if (!data_end_) data_end_ = ZK_TRY(data_end(log_, bad_at_, file_len_));
    return std::max(from, *data_end_);
  }

  // Whether the headers from the candidate at `at` run back to back, with
  // rising sequence numbers, to the log's `end`: their last frame ends
  // within a checksum's width after it, since a header claiming more
  // reaches into the zero room.
  Result<bool> reaches_end(uint64_t at, FrameHeader header, uint64_t end) {
    if (const auto known = runs_.find(at); known != runs_.end()) return known->second.reaches;
    std::vector<std::pair<uint64_t, uint64_t>> path = {{at, header.seq}};
    bool reaches = false;
    for (uint64_t seq = header.seq, length = header.length;;) {
      const uint64_t next = at + length;
      if (next >= end) {
        reaches = next - end < sizeof(uint64_t);
        break;
      }
      if (const auto known = runs_.find(next); known != runs_.end()) {
        reaches = known->second.seq > seq && known->second.reaches;
        break;
      }
      const auto next_header = ZK_TRY(candidate(file_, next));
      if (!next_header || next_header->seq <= seq) break;
      at = next;
      seq = next_header->seq;
      length = next_header->length;
      path.emplace_back(at, seq);
    }
    // Only the offsets ahead of the candidate can be reached again: the
    // search goes on after it.
    for (size_t i = 1; i < path.size(); ++i) runs_.emplace(path[i].first, Run{path[i].second, reaches});
    return reaches;
  }

  Result<std::optional<uint64_t>> run_to_end(uint64_t from) {
    using Out = std::optional<uint64_t>;
    const uint64_t end = ZK_TRY(log_end(from));
    MagicScan scan(log_, end);
    for (uint64_t pos = from; pos < end;) {
      const auto first = ZK_TRY(scan.next(pos));
      if (!first) return Out{};
      pos = *first + 1;
      const auto header = ZK_TRY(candidate(log_, *first));
      if (!header || !ZK_TRY(reaches_end(*first, *header, end))) continue;
      // The later frame is the first one of the run after which every frame
      // is whole.
      uint64_t start = *first, frame = *first;
      while (frame < end) {
        const auto length = ZK_TRY(length_field_at(log_, frame, file_len_));
        if (!ZK_TRY(whole(frame))) start = frame + *length;
        frame += *length;
      }
      return start < frame ? Out{start} : Out{};
    }
    return Out{};
  }

  // What the headers from an offset lead to: its sequence number and
  // whether they run to the log's end.
  struct Run {
    uint64_t seq;
    bool reaches;
  };

  const File& log_;
  const File& file_;
  const std::optional<uint64_t> prev_seq_;
  const uint64_t file_len_;
  std::unordered_map<uint64_t, bool> checked_;
  uint64_t bad_at_ = 0;
  std::optional<uint64_t> data_end_;
  std::unordered_map<uint64_t, Run> runs_;
};

}  // namespace

namespace {

// The log as replay reads it: front to back in small reads, served from a
// window of the file read ahead in one call (the bytes are the file's, read
// once). Only reads go through it.
class ReadAhead final : public File {
 public:
  explicit ReadAhead(const File& file) : file_(file) {}

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const override {
    if (offset < at_ || offset - at_ > window_.size() || window_.size() - (offset - at_) < n) {
      if (n >= kWindow) return file_.read_at(offset, buf, n);
      window_.resize(kWindow);
      auto got = file_.read_at(offset, window_.data(), kWindow);
      if (!got) {
        window_.clear();
        return got;
      }
      window_.resize(*got);
      at_ = offset;
    }
    const size_t from = static_cast<size_t>(offset - at_);
    const size_t take = std::min(n, window_.size() - from);
    std::memcpy(buf, window_.data() + from, take);
    return take;
  }
  IoResult<void> write_at(uint64_t, BytesView) override { return common::fail(OsError{EBADF}); }
  IoResult<void> sync() override { return common::fail(OsError{EBADF}); }
  IoResult<void> truncate(uint64_t) override { return common::fail(OsError{EBADF}); }
  IoResult<uint64_t> size() const override { return file_.size(); }
  IoResult<void> close() override { return {}; }

 private:
  static constexpr size_t kWindow = size_t{1} << 20;
  const File& file_;
  mutable uint64_t at_ = 0;
  mutable std::vector<char> window_;
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> replay_reader(const File& file, const ApplyOp& apply) {
  const ReadAhead log(file);
  auto end = log.size();
  if (!end) return common::fail(wal_io("seek end", end.error()));
  const uint64_t file_len = *end;
  uint64_t offset = 0;
  std::optional<uint64_t> prev_seq;
  while (offset < file_len) {
    auto frame = read_frame_bytes(log, offset, file_len);
    if (!frame) return common::fail(std::move(frame).error());
    if (!*frame || !frame_checksum_ok((*frame)->bytes)) {
      // Damage when a later frame of the log follows, else the torn tail.
      auto next = LaterFrameSearch(log, file, prev_seq, file_len).find(offset);
      if (!next) return common::fail(std::move(next).error());
      if (*next) {
        return common::fail(FormatError::corrupt(
            fmt::format("WAL damage at offset {} with valid frames after (next at {})", offset, **next)));
      }
      return std::pair{offset, file_len};
    }
    const uint64_t seq = (*frame)->seq;
    if (prev_seq && seq <= *prev_seq) {
      return common::fail(FormatError::corrupt(fmt::format("WAL sequence must increase: {} after {}", seq, *prev_seq)));
    }
    // Errors of `apply` pass through untouched; decoding errors are the log's.
    std::optional<FormatError> apply_error;
    auto walked = walk_payload(frame_payload((*frame)->bytes), [&](Op op) -> Status {
      auto st = apply(seq, std::move(op));
      if (!st) apply_error = st.error();
      return st;
    });
    if (!walked) return common::fail(apply_error ? std::move(*apply_error) : std::move(walked).error());
    offset += (*frame)->bytes.size();
    prev_seq = seq;
  }
  return std::pair{offset, file_len};
}

namespace {

// The ops handed from the decoding thread to the applying one: batches in
// log order, at most kAheadBatches of them waiting, so the log is read
// only a little ahead of the memtable.
class OpQueue {
 public:
  using Batch = std::vector<std::pair<uint64_t, Op>>;
  static constexpr size_t kBatchOps = 256;
  static constexpr size_t kAheadBatches = 8;

  // False once the applier stopped: the batch is dropped.
  bool push(Batch batch) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_ || batches_.size() < kAheadBatches; });
    if (stopped_) return false;
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  // The decoder's last word: no batch follows.
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    ready_.notify_one();
  }
  // The next batch, or nullopt once the decoder finished and all were taken.
  std::optional<Batch> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return finished_ || !batches_.empty(); });
    if (batches_.empty()) return std::nullopt;
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    room_.notify_one();
    return batch;
  }
  // The applier gives up: the decoder's next push fails.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    room_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Batch> batches_;
  bool finished_ = false;
  bool stopped_ = false;
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> replay_reader_ahead(const File& file, const ApplyOp& apply) {
  OpQueue queue;
  Result<std::pair<uint64_t, uint64_t>> decoded = std::pair<uint64_t, uint64_t>{};
  std::exception_ptr thrown;
  std::thread decoder;
  try {
    decoder = std::thread([&] {
      OpQueue::Batch batch;
      bool stopped = false;
      try {
        decoded = replay_reader(file, [&](uint64_t seq, Op op) -> Status {
          batch.emplace_back(seq, std::move(op));
          if (batch.size() < OpQueue::kBatchOps) return {};
          stopped = !queue.push(std::exchange(batch, {}));
          // Only the applier reads this error, and it has one of its own.
          if (stopped) return common::fail(FormatError::io("WAL replay stopped"));
          return {};
        });
        // Ops before an error in the log are applied, as replay_reader
        // applies them.
        if (!stopped && !batch.empty()) queue.push(std::move(batch));
      } catch (...) {
        thrown = std::current_exception();
      }
      queue.finish();
    });
  } catch (const std::system_error&) {
    return replay_reader(file, apply);
  }
  Status applied;
  try {
    while (auto batch = queue.pop()) {
      for (auto& [seq, op] : *batch) {
        applied = apply(seq, std::move(op));
        if (!applied) break;
      }
      if (!applied) break;
    }
  } catch (...) {
    queue.stop();
    decoder.join();
    throw;
  }
  queue.stop();
  decoder.join();
  if (thrown && applied) std::rethrow_exception(thrown);
  // The first error in log order: an op is queued only after every frame
  // before it was read whole, so an apply error comes before any error of
  // the log.
  if (!applied) return common::fail(std::move(applied).error());
  return decoded;
}

}  // namespace zelkor::storage
