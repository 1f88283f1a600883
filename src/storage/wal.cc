#include "storage/wal.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <limits>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include <fmt/format.h>

namespace zelkor::storage {

// Frame layout (little-endian):
//
//   offset  width  field
//   0       4      "ZLWF"
//   4       2      version u16 = 1
//   6       1      kind u8 = 1
//   7       8      sequence number of the batch
//   15      4      payload length P
//   19      P      payload: u32 op count (never 0), then the ops
//   19+P    8      checksum64 of bytes 0 .. 18+P
//
// Op encodings after the tag byte:
//   1 Put             u32 klen, key, u32 vlen, value        9 + k + v
//   2 Delete          u32 klen, key                          5 + k
//   3 AssignIdentity  object[16], logical, replica, gen u64  41
//   4 PutWithId       replica u64, u32 klen, key, u32 vlen, value   17 + k + v
//   5 DeleteWithId    replica u64, u32 klen, key             13 + k
//
// A crash tears only the last write, so bad bytes at the end are a torn
// tail and are cut; a bad frame with a valid frame after it cannot come from
// a crash: that is damage, and open refuses the log rather than drop frames.

namespace {

constexpr size_t kScanWindow = 65536;

// Past 64 KiB of frames the log grows ahead of them by its own length, at
// most 4 MiB at a time: few metadata syncs for a large log, and a small one
// stays exactly its frames.
constexpr uint64_t kGrowFrom = uint64_t{64} << 10;
constexpr uint64_t kMaxGrowth = uint64_t{4} << 20;

// Fixed bytes of each op, derived from its fields' widths.
constexpr size_t kTagWidth = sizeof(uint8_t);
constexpr size_t kLenWidth = sizeof(uint32_t);
constexpr size_t kIdWidth = sizeof(uint64_t);
constexpr size_t kPutFixed = kTagWidth + 2 * kLenWidth;
constexpr size_t kDeleteFixed = kTagWidth + kLenWidth;
constexpr size_t kAssignIdentitySize = kTagWidth + sizeof(ObjectId::bytes) + 3 * kIdWidth;
constexpr size_t kPutWithIdFixed = kIdWidth + kPutFixed;
constexpr size_t kDeleteWithIdFixed = kIdWidth + kDeleteFixed;
static_assert(kPutFixed == 9 && kDeleteFixed == 5 && kAssignIdentitySize == 41 && kPutWithIdFixed == 17 &&
                  kDeleteWithIdFixed == 13,
              "op sizes are fixed by the log format");

// Encoded size of one op including its tag, or nullopt on overflow.
std::optional<uint64_t> op_size(const Op& op) {
  uint64_t fixed = 0;
  uint64_t k = op.key.size(), v = op.value.size();
  switch (op.tag) {
    case Op::Tag::Put: fixed = kPutFixed; break;
    case Op::Tag::Delete: fixed = kDeleteFixed; v = 0; break;
    case Op::Tag::AssignIdentity: return kAssignIdentitySize;
    case Op::Tag::PutWithId: fixed = kPutWithIdFixed; break;
    case Op::Tag::DeleteWithId: fixed = kDeleteWithIdFixed; v = 0; break;
  }
  uint64_t r;
  if (__builtin_add_overflow(fixed, k, &r) || __builtin_add_overflow(r, v, &r)) return std::nullopt;
  return r;
}

// Writes into a buffer already sized for the whole frame: the frame's
// length is known before encoding, so no field needs a bounds check or a
// growth step of its own.
class FrameOut {
 public:
  explicit FrameOut(char* at) : at_(at) {}
  template <class T>
  void put(T v) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void raw(const void* p, size_t n) {
    if (n != 0) std::memcpy(at_, p, n);
    at_ += n;
  }
  void bytes(BytesView b) {
    put(static_cast<uint32_t>(b.size()));
    raw(b.data(), b.size());
  }

 private:
  char* at_;
};

void encode_op(FrameOut& out, const Op& op) {
  out.put(static_cast<uint8_t>(op.tag));
  switch (op.tag) {
    case Op::Tag::Put:
      out.bytes(op.key);
      out.bytes(op.value);
      break;
    case Op::Tag::Delete:
      out.bytes(op.key);
      break;
    case Op::Tag::AssignIdentity:
      out.raw(op.object.bytes.data(), op.object.bytes.size());
      out.put(op.logical.value);
      out.put(op.replica.value);
      out.put(op.generation);
      break;
    case Op::Tag::PutWithId:
      out.put(op.replica.value);
      out.bytes(op.key);
      out.bytes(op.value);
      break;
    case Op::Tag::DeleteWithId:
      out.put(op.replica.value);
      out.bytes(op.key);
      break;
  }
}

Result<Op> decode_op(Cursor& c) {
  const uint8_t byte = ZK_TRY(c.u8());
  // Every tag is handled (the compiler checks it); other bytes fall through.
  switch (static_cast<Op::Tag>(byte)) {
    case Op::Tag::Put: {
      Bytes key = ZK_TRY(c.vec());
      Bytes value = ZK_TRY(c.vec());
      return Op::put(std::move(key), std::move(value));
    }
    case Op::Tag::Delete:
      return Op::del(ZK_TRY(c.vec()));
    case Op::Tag::AssignIdentity: {
      ObjectId object;
      BytesView raw = ZK_TRY(c.take(object.bytes.size()));
      std::memcpy(object.bytes.data(), raw.data(), object.bytes.size());
      LogicalId logical{ZK_TRY(c.u64())};
      ReplicaId replica{ZK_TRY(c.u64())};
      uint64_t generation = ZK_TRY(c.u64());
      return Op::assign_identity(object, logical, replica, generation);
    }
    case Op::Tag::PutWithId: {
      ReplicaId replica{ZK_TRY(c.u64())};
      Bytes key = ZK_TRY(c.vec());
      Bytes value = ZK_TRY(c.vec());
      return Op::put_with_id(replica, std::move(key), std::move(value));
    }
    case Op::Tag::DeleteWithId: {
      ReplicaId replica{ZK_TRY(c.u64())};
      return Op::delete_with_id(replica, ZK_TRY(c.vec()));
    }
  }
  return common::fail(FormatError::unsupported(fmt::format("WAL op byte {}", byte)));
}

// Decodes the payload op by op, handing each to `sink` as soon as it is read.
template <class Sink>
Status walk_payload(BytesView payload, Sink&& sink) {
  Cursor c(payload);
  uint32_t count = ZK_TRY(c.u32());
  if (count == 0) return common::fail(FormatError::corrupt("WAL frame with zero entries"));
  for (uint32_t i = 0; i < count; ++i) {
    Op op = ZK_TRY(decode_op(c));
    ZK_CHECK(sink(std::move(op)));
  }
  if (!c.at_end()) return common::fail(FormatError::corrupt("WAL payload trailing bytes"));
  return {};
}

FormatError read_error(uint64_t offset, const OsError& err) {
  return FormatError::io(fmt::format("WAL read at {}: {}", offset, err.text()));
}

FormatError wal_io(std::string_view what, const OsError& err) {
  return FormatError::io(fmt::format("WAL {}: {}", what, err.text()));
}

bool checksum_ok(BytesView frame) {
  size_t body = frame.size() - 8;
  return common::get_u64_le(frame.data() + body) == checksum64(frame.substr(0, body));
}

BytesView payload_of(BytesView frame) {
  return frame.substr(kFrameHeaderSize, frame.size() - kFrameOverhead);
}

}  // namespace

Result<Bytes> encode_frame(uint64_t seq, std::span<const Op> ops) {
  if (ops.empty()) return common::fail(FormatError::invalid("WAL frame with no ops"));
  uint64_t payload = 4;
  for (const Op& op : ops) {
    auto size = op_size(op);
    if (!size) return common::fail(FormatError::invalid("WAL op length overflows"));
    if (__builtin_add_overflow(payload, *size, &payload)) {
      return common::fail(FormatError::invalid("WAL frame payload overflows"));
    }
  }
  if (payload > std::numeric_limits<uint32_t>::max()) {
    return common::fail(FormatError::invalid("WAL frame payload exceeds the format's u32 field"));
  }
  if (ops.size() > std::numeric_limits<uint32_t>::max()) {
    return common::fail(FormatError::invalid("WAL frame op count exceeds the format's u32 field"));
  }
  Bytes out(payload + kFrameOverhead, '\0');
  FrameOut w(out.data());
  w.raw(kFrameMagic.data(), kFrameMagic.size());
  w.put(kFrameVersion);
  w.put(kFrameKind);
  w.put(seq);
  w.put(static_cast<uint32_t>(payload));
  w.put(static_cast<uint32_t>(ops.size()));
  for (const Op& op : ops) encode_op(w, op);
  const size_t body = out.size() - 8;
  FrameOut(out.data() + body).put(checksum64(BytesView(out).substr(0, body)));
  return out;
}

Result<std::vector<Op>> decode_payload(BytesView payload) {
  std::vector<Op> ops;
  // Each op takes at least 6 bytes, which bounds the reservation.
  if (payload.size() >= 4) ops.reserve(std::min<uint64_t>(common::get_u32_le(payload.data()), payload.size() / 6));
  ZK_CHECK(walk_payload(payload, [&](Op op) -> Status {
    ops.push_back(std::move(op));
    return {};
  }));
  return ops;
}

Result<std::optional<FrameHeader>> read_frame_header(const File& file, uint64_t offset, uint64_t file_len) {
  using Out = std::optional<FrameHeader>;
  if (offset > file_len || file_len - offset < kFrameHeaderSize) return Out{};
  char raw[kFrameHeaderSize];
  auto got = file.read_at(offset, raw, kFrameHeaderSize);
  if (!got) return common::fail(read_error(offset, got.error()));
  if (*got < kFrameHeaderSize) return Out{};
  Cursor c(BytesView(raw, kFrameHeaderSize));
  if (*c.take(4) != kFrameMagic || *c.u16() != kFrameVersion || *c.u8() != kFrameKind) return Out{};
  const uint64_t seq = *c.u64();
  const uint64_t payload = *c.u32();
  return Out{FrameHeader{seq, payload + kFrameOverhead}};
}

Result<std::optional<FrameBytes>> read_frame_bytes(const File& file, uint64_t offset, uint64_t file_len) {
  auto header = ZK_TRY(read_frame_header(file, offset, file_len));
  // Checked against the file before any buffer of that size exists.
  if (!header || file_len - offset < header->length) return std::optional<FrameBytes>{};
  Bytes frame(header->length, '\0');
  auto got = file.read_at(offset, frame.data(), frame.size());
  if (!got) return common::fail(read_error(offset, got.error()));
  if (*got < frame.size()) return std::optional<FrameBytes>{};
  return std::optional<FrameBytes>{FrameBytes{header->seq, std::move(frame)}};
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> validate_frame_at(const File& file, uint64_t offset,
                                                                       uint64_t file_len) {
  using Out = std::optional<std::pair<uint64_t, uint64_t>>;
  auto frame = ZK_TRY(read_frame_bytes(file, offset, file_len));
  if (!frame || !checksum_ok(frame->bytes)) return Out{};
  ZK_CHECK(walk_payload(payload_of(frame->bytes), [](Op) -> Status { return {}; }));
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
    if (!got) return common::fail(read_error(pos, got.error()));
    if (*got < 4) return Out{};
    for (size_t i = 0; i + 4 <= *got; ++i) {
      if (std::memcmp(buf.data() + i, kFrameMagic.data(), 4) != 0) continue;
      auto frame = ZK_TRY(read_frame_bytes(file, pos + i, end));
      if (!frame || !checksum_ok(frame->bytes)) continue;
      if (!walk_payload(payload_of(frame->bytes), [](Op) -> Status { return {}; })) continue;
      return Out{pos + i};
    }
    if (*got < window) return Out{};
    pos += window - 3;
  }
  return Out{};
}


namespace {

// Whether the bytes from `from` to `to` are all zero.
Result<bool> all_zero(const File& file, uint64_t from, uint64_t to) {
  std::vector<char> buf(kScanWindow, '\0');
  for (uint64_t pos = from; pos < to;) {
    const size_t window = static_cast<size_t>(std::min<uint64_t>(to - pos, kScanWindow));
    auto got = file.read_at(pos, buf.data(), window);
    if (!got) return common::fail(read_error(pos, got.error()));
    if (*got < window) return false;
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(window), [](char c) { return c != 0; })) {
      return false;
    }
    pos += window;
  }
  return true;
}

// The header of a whole, checksummed, decodable frame at `at`, else
// nullopt; only read errors are errors.
Result<std::optional<FrameHeader>> sound_frame_at(const File& log, uint64_t at, uint64_t file_len) {
  using Out = std::optional<FrameHeader>;
  auto frame = ZK_TRY(read_frame_bytes(log, at, file_len));
  if (!frame || !checksum_ok(frame->bytes)) return Out{};
  if (!walk_payload(payload_of(frame->bytes), [](Op) -> Status { return {}; })) return Out{};
  return Out{FrameHeader{frame->seq, frame->bytes.size()}};
}

// Where the run of back-to-back sound frames with rising sequence numbers
// that starts at `at` ends.
Result<uint64_t> run_end(const File& log, uint64_t at, uint64_t file_len) {
  std::optional<uint64_t> prev;
  while (at < file_len) {
    auto frame = ZK_TRY(sound_frame_at(log, at, file_len));
    if (!frame || (prev && frame->seq <= *prev)) break;
    prev = frame->seq;
    at += frame->length;
  }
  return at;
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
  if (!got) return common::fail(read_error(bad_at, got.error()));
  if (*got < size) return false;
  FrameOut(frame.data() + kFrameHeaderSize - sizeof(uint32_t)).put(static_cast<uint32_t>(size - kFrameOverhead));
  return checksum_ok(frame);
}

// The first later frame of the log after the bad frame at `bad_at`, or
// nullopt when the bad frame is the torn last write.
//
// A crash tears only the last write, so a frame that was written after the
// bad one means the bad one is damage. But a torn write's value may hold
// bytes that form whole frames, so not every valid frame after it is a
// later one. A later frame has what bytes inside a value lack (unless they
// copy a log exactly up to the tear):
// - a sequence number above the last good frame's;
// - frames after it, back to back, up to the log's end: the file's end, or
//   the zero room the writer keeps ahead of its frames. Bytes inside a torn
//   value are followed by the rest of that value, or its frame's checksum;
// - or the bad frame before it is whole once its length field is made to
//   end where the later frame starts: a torn write is never whole, so only
//   the length was damaged, and what follows is the log, even should a
//   second fault lie further on.
// A frame found inside a run that fails these stands or falls with the
// run, so the search goes on after the run.
Result<std::optional<uint64_t>> later_frame_after(const File& log, uint64_t bad_at, std::optional<uint64_t> prev_seq,
                                                  uint64_t file_len) {
  using Out = std::optional<uint64_t>;
  const auto header = ZK_TRY(read_frame_header(log, bad_at, file_len));
  for (uint64_t from = bad_at; from < file_len;) {
    const auto next = ZK_TRY(find_valid_frame_after(log, from, file_len));
    if (!next) return Out{};
    const auto frame = ZK_TRY(sound_frame_at(log, *next, file_len));
    from = *next + 1;
    if (!frame || (prev_seq && frame->seq <= *prev_seq)) continue;
    if (header && header->length != *next - bad_at && ZK_TRY(whole_but_its_length(log, bad_at, *next))) return next;
    const uint64_t end = ZK_TRY(run_end(log, *next, file_len));
    if (end == file_len || ZK_TRY(all_zero(log, end, file_len))) return next;
    from = std::max(from, end);
  }
  return Out{};
}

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
    if (!*frame || !checksum_ok((*frame)->bytes)) {
      // Damage when a later frame of the log follows, else the torn tail.
      auto next = later_frame_after(log, offset, prev_seq, file_len);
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
    auto walked = walk_payload(payload_of((*frame)->bytes), [&](Op op) -> Status {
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

// -------------------------------------------------------------- log mark --

namespace {
constexpr std::string_view kMarkMagic = "ZLWM";
constexpr uint16_t kMarkVersion = 1;
constexpr size_t kMarkSize = 30;
}  // namespace

Bytes LogMark::encode() const {
  Bytes out;
  out.reserve(kMarkSize);
  out.append(kMarkMagic);
  common::put_u16_le(out, kMarkVersion);
  common::put_u64_le(out, seq);
  common::put_u64_le(out, length);
  common::put_u64_le(out, checksum64(out));
  return out;
}

Result<LogMark> LogMark::decode(BytesView bytes) {
  if (bytes.size() != kMarkSize) {
    return common::fail(FormatError::corrupt(fmt::format("WAL mark must be {} bytes, got {}", kMarkSize, bytes.size())));
  }
  Cursor c(bytes);
  if (ZK_TRY(c.take(4)) != kMarkMagic) return common::fail(FormatError::corrupt("WAL mark bad magic"));
  const uint16_t version = ZK_TRY(c.u16());
  if (version != kMarkVersion) {
    return common::fail(FormatError::unsupported(
        fmt::format("WAL mark format version {} (this build: {})", version, kMarkVersion)));
  }
  LogMark mark;
  mark.seq = ZK_TRY(c.u64());
  mark.length = ZK_TRY(c.u64());
  if (ZK_TRY(c.u64()) != checksum64(bytes.substr(0, kMarkSize - 8))) {
    return common::fail(FormatError::corrupt("WAL mark checksum mismatch"));
  }
  return mark;
}

Result<std::optional<LogMark>> LogMark::read(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes && bytes.error().code == ENOENT) return std::optional<LogMark>{};
  if (!bytes) {
    return common::fail(FormatError::io(fmt::format("read WAL mark {}: {}", path.string(), bytes.error().text())));
  }
  return std::optional<LogMark>{ZK_TRY(decode(*bytes))};
}

// ------------------------------------------------------------ log writer --

namespace {

// The sequence number of the last of the whole frames in `frames`.
uint64_t last_frame_seq(BytesView frames) {
  uint64_t seq = 0;
  for (size_t at = 0; frames.size() - at >= kFrameHeaderSize;) {
    seq = common::get_u64_le(frames.data() + at + 7);
    at += common::get_u32_le(frames.data() + at + 15) + kFrameOverhead;
  }
  return seq;
}

}  // namespace

LogWriter::LogWriter(std::filesystem::path path, std::unique_ptr<File> file)
    : path_(std::move(path)),
      mark_path_(std::filesystem::path(path_).replace_extension(".mark")),
      file_(std::move(file)) {}

Status LogWriter::write_mark(const LogMark& mark) {
  if (mark == mark_) return {};
  ZK_CHECK(publish_atomic(mark_path_, mark.encode()));
  mark_ = mark;
  return {};
}

Status LogWriter::create(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenMode::CreateNew);
  if (!file && file.error().code != EEXIST) {
    return common::fail(FormatError::io(fmt::format("open WAL {}: {}", path.string(), file.error().text())));
  }
  auto parent = path.parent_path();
  return sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::filesystem::path& path, const ApplyOp& apply,
                                                   LogOpened& opened, bool create_if_missing) {
  FileSystem& files = file_system();
  auto file = files.open(path, OpenMode::ReadWrite);
  bool created = false;
  if (!file && file.error().code == ENOENT && create_if_missing) {
    file = files.open(path, OpenMode::CreateNew);
    created = file.has_value();
  }
  if (!file) {
    return common::fail(FormatError::io(fmt::format("open WAL {}: {}", path.string(), file.error().text())));
  }
  std::unique_ptr<LogWriter> log(new LogWriter(path, std::move(*file)));
  if (created) {
    auto parent = path.parent_path();
    ZK_CHECK(sync_directory(parent.empty() ? std::filesystem::path(".") : parent));
  }
  const std::optional<LogMark> mark = ZK_TRY(LogMark::read(log->mark_path_));
  if (mark) log->mark_ = *mark;
  uint64_t last_seq = 0;
  auto [valid_len, file_len] = ZK_TRY(replay_reader_ahead(*log->file_, [&](uint64_t seq, Op op) -> Status {
    last_seq = seq;
    return apply(seq, std::move(op));
  }));
  // Room the writer made ahead of its frames: nothing was torn.
  const bool room = valid_len < file_len && ZK_TRY(all_zero(*log->file_, valid_len, file_len));
  // The file's end came nearer than the mark without only zeros going (a
  // cut among the frames), or frames the mark counts are not replayed (an
  // emptied log, or damage the replay took for a torn tail): the store
  // would open without acknowledged batches.
  if ((file_len < log->mark_.length && !room) || last_seq < log->mark_.seq) {
    return common::fail(FormatError::corrupt(fmt::format(
        "WAL {} lost acknowledged frames: it replays {} bytes through sequence {}, but {} bytes through sequence {} "
        "were synced",
        path.string(), valid_len, last_seq, log->mark_.length, log->mark_.seq)));
  }
  log->length_ = valid_len;
  log->allocated_ = room ? file_len : valid_len;
  log->last_seq_ = last_seq;
  // Lowered before the tail is cut, so the mark never claims more than the
  // file holds.
  ZK_CHECK(log->write_mark(LogMark{last_seq, log->allocated_}));
  if (room) {
    opened = LogOpened{valid_len, 0};
    return log;
  }
  opened = LogOpened{valid_len, file_len - valid_len};
  if (valid_len < file_len) {
    // Cut, since refusing to open after an ordinary crash would be worse;
    // but a flipped bit in the last frame looks the same as a tear, so the
    // cut is reported.
    std::fprintf(stderr, "zelkor-v2: %s: torn tail cut at offset %llu (%llu bytes removed)\n",
                 path.filename().string().c_str(), static_cast<unsigned long long>(valid_len),
                 static_cast<unsigned long long>(file_len - valid_len));
    if (auto cut = log->file_->truncate(valid_len); !cut) return common::fail(wal_io("truncate", cut.error()));
    if (auto synced = log->file_->sync(); !synced) return common::fail(wal_io("sync", synced.error()));
  }
  return log;
}

LogWriter::~LogWriter() {
  if (!file_ || !broken_.empty()) return;
  // The mark records every frame of a closed log. A closed log ends at its
  // last frame, as older code expects, but only once the mark no longer
  // claims the room; should the trim not last, replay reads the zeros as
  // the end all the same.
  if (write_mark(LogMark{last_seq_, length_}) && allocated_ > length_) (void)file_->truncate(length_);
}

uint64_t LogWriter::length() const {
  std::lock_guard lock(mu_);
  return length_;
}

Result<uint64_t> LogWriter::append(BytesView frames) {
  std::lock_guard lock(mu_);
  if (!broken_.empty()) return common::fail(FormatError::io(broken_));
  // Frames go at the end of the whole frames, never behind the remains of a
  // failed append.
  const uint64_t start = length_;
  const uint64_t end = start + frames.size();
  if (auto written = file_->write_at(start, frames); !written) {
    cut_back(start, "append");
    return common::fail(wal_io("append", written.error()));
  }
  // Past the durable length, the file grows by a zero-filled step and the
  // sync covers its length too; within it a data sync is enough.
  uint64_t grown = std::max(allocated_, end);
  if (end > allocated_ && end > kGrowFrom) {
    grown = end + std::min(end, kMaxGrowth);
    if (auto zeroed = file_->write_at(end, Bytes(grown - end, '\0')); !zeroed) {
      cut_back(start, "append");
      return common::fail(wal_io("append", zeroed.error()));
    }
  }
  const auto sync_start = std::chrono::steady_clock::now();
  if (auto synced = end > allocated_ ? file_->sync() : file_->sync_data(); !synced) {
    // Whether any of the frames reached the disk is unknown: take them out,
    // so that a batch reported as failed can never reappear at replay.
    cut_back(start, "sync");
    return common::fail(wal_io("sync", synced.error()));
  }
  const auto sync_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sync_start);
  const bool stepped = grown > std::max(allocated_, end);
  length_ = end;
  allocated_ = grown;
  last_seq_ = last_frame_seq(frames);
  // A growth step already paid for a metadata sync; the mark then records
  // the frames so far. Should it fail, the mark on disk still holds.
  if (stepped) (void)write_mark(LogMark{last_seq_, allocated_});
  return static_cast<uint64_t>(std::max<int64_t>(0, sync_us.count()));
}

// If the log cannot be cut back to its last whole frame, every later append
// would follow garbage that replay reports as damage, so appends stop until
// reopen.
void LogWriter::cut_back(uint64_t length, const char* what) {
  // The file ends where it ended before the append, and what lies past the
  // whole frames is zeros again.
  auto cut = file_->truncate(allocated_);
  if (cut && allocated_ > length) cut = file_->write_at(length, Bytes(allocated_ - length, '\0'));
  if (cut) cut = file_->sync();
  if (!cut) {
    broken_ = fmt::format(
        "write-ahead log unusable after a failed {} (cutting it back to {} bytes failed: {}); "
        "reopen the database",
        what, length, cut.error().text());
  }
}

Status LogWriter::reset(uint64_t cut) {
  std::lock_guard lock(mu_);
  const uint64_t tail_len = length_ - cut;
  Bytes tail(tail_len, '\0');
  if (tail_len > 0) {
    auto got = file_->read_at(cut, tail.data(), tail.size());
    if (!got || *got != tail.size()) return common::fail(wal_io("tail read", got ? OsError{EIO} : got.error()));
  }
  FileSystem& files = file_system();
  const std::filesystem::path tmp = ZK_TRY(publish_temp_path(path_));
  auto created = files.open(tmp, OpenMode::CreateTruncate);
  if (!created) {
    return common::fail(
        FormatError::io(fmt::format("WAL reset create {}: {}", tmp.string(), created.error().text())));
  }
  std::unique_ptr<File> file = std::move(*created);
  auto abandon = [&](std::string_view what, const OsError& err) -> Status {
    file.reset();
    (void)files.remove(tmp);
    return common::fail(wal_io(what, err));
  };
  if (auto w = file->write_at(0, tail); !w) return abandon("tail re-append", w.error());
  if (auto synced = file->sync(); !synced) return abandon("sync", synced.error());
  // Lowered before the rename: the old log holds what it claims too.
  const uint64_t last_seq = tail_len > 0 ? last_seq_ : 0;
  if (auto marked = write_mark(LogMark{last_seq, tail_len}); !marked) {
    file.reset();
    (void)files.remove(tmp);
    return marked;
  }
  if (auto moved = files.rename(tmp, path_); !moved) return abandon("reset rename", moved.error());
  // The old file is now unlinked: switch before anything else can fail, so
  // no append can go to it.
  file_ = std::move(file);
  length_ = tail_len;
  allocated_ = tail_len;
  last_seq_ = last_seq;
  auto parent = path_.parent_path();
  if (auto synced = sync_directory(parent.empty() ? std::filesystem::path(".") : parent); !synced) {
    // The log's new name may not survive a power cut: acknowledging a batch
    // into it could lose that batch, so appends stop until reopen.
    broken_ = fmt::format("write-ahead log unusable after a failed log reset ({}); reopen the database",
                          synced.error().message);
    return synced;
  }
  return {};
}

}  // namespace zelkor::storage
