#include "storage/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <limits>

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

namespace {

constexpr std::string_view kFrameMagic = "ZLWF";
constexpr size_t kScanWindow = 65536;

// Encoded size of one op including its tag, or nullopt on overflow.
std::optional<uint64_t> op_size(const Op& op) {
  uint64_t fixed = 0;
  uint64_t k = op.key.size(), v = op.value.size();
  switch (op.tag) {
    case Op::Tag::Put: fixed = 9; break;
    case Op::Tag::Delete: fixed = 5; v = 0; break;
    case Op::Tag::AssignIdentity: return 41;
    case Op::Tag::PutWithId: fixed = 17; break;
    case Op::Tag::DeleteWithId: fixed = 13; v = 0; break;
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
  uint8_t tag = ZK_TRY(c.u8());
  switch (tag) {
    case 1: {
      Bytes key = ZK_TRY(c.vec());
      Bytes value = ZK_TRY(c.vec());
      return Op::put(std::move(key), std::move(value));
    }
    case 2:
      return Op::del(ZK_TRY(c.vec()));
    case 3: {
      BytesView raw = ZK_TRY(c.take(16));
      ObjectId object;
      std::memcpy(object.bytes.data(), raw.data(), 16);
      LogicalId logical{ZK_TRY(c.u64())};
      ReplicaId replica{ZK_TRY(c.u64())};
      uint64_t generation = ZK_TRY(c.u64());
      return Op::assign_identity(object, logical, replica, generation);
    }
    case 4: {
      ReplicaId replica{ZK_TRY(c.u64())};
      Bytes key = ZK_TRY(c.vec());
      Bytes value = ZK_TRY(c.vec());
      return Op::put_with_id(replica, std::move(key), std::move(value));
    }
    case 5: {
      ReplicaId replica{ZK_TRY(c.u64())};
      return Op::delete_with_id(replica, ZK_TRY(c.vec()));
    }
    default:
      return common::fail(FormatError::unsupported(fmt::format("WAL op byte {}", tag)));
  }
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

// Reads up to n bytes at offset; returns the count read (short only at end
// of file) or the errno.
common::Result<size_t, int> pread_full(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return common::fail(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Writes all of `data` at `offset`; returns 0 or an errno value.
int pwrite_all(int fd, BytesView data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// 0 or the errno of the failed fsync.
int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

FormatError read_error(uint64_t offset, int err) {
  return FormatError::io(fmt::format("WAL read at {}: {}", offset, os_error_text(err)));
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

Result<std::optional<FrameHeader>> read_frame_header(int fd, uint64_t offset, uint64_t file_len) {
  using Out = std::optional<FrameHeader>;
  if (offset > file_len || file_len - offset < kFrameHeaderSize) return Out{};
  char raw[kFrameHeaderSize];
  auto got = pread_full(fd, raw, kFrameHeaderSize, offset);
  if (!got) return common::fail(read_error(offset, got.error()));
  if (*got < kFrameHeaderSize) return Out{};
  Cursor c(BytesView(raw, kFrameHeaderSize));
  if (*c.take(4) != kFrameMagic || *c.u16() != kFrameVersion || *c.u8() != kFrameKind) return Out{};
  const uint64_t seq = *c.u64();
  const uint64_t payload = *c.u32();
  return Out{FrameHeader{seq, payload + kFrameOverhead}};
}

Result<std::optional<FrameBytes>> read_frame_bytes(int fd, uint64_t offset, uint64_t file_len) {
  auto header = ZK_TRY(read_frame_header(fd, offset, file_len));
  // Checked against the file before any buffer of that size exists.
  if (!header || file_len - offset < header->length) return std::optional<FrameBytes>{};
  Bytes frame(header->length, '\0');
  auto got = pread_full(fd, frame.data(), frame.size(), offset);
  if (!got) return common::fail(read_error(offset, got.error()));
  if (*got < frame.size()) return std::optional<FrameBytes>{};
  return std::optional<FrameBytes>{FrameBytes{header->seq, std::move(frame)}};
}

Result<std::optional<std::pair<uint64_t, uint64_t>>> validate_frame_at(int fd, uint64_t offset,
                                                                       uint64_t file_len) {
  using Out = std::optional<std::pair<uint64_t, uint64_t>>;
  auto frame = ZK_TRY(read_frame_bytes(fd, offset, file_len));
  if (!frame || !checksum_ok(frame->bytes)) return Out{};
  ZK_CHECK(walk_payload(payload_of(frame->bytes), [](Op) -> Status { return {}; }));
  return Out{std::pair{frame->seq, static_cast<uint64_t>(frame->bytes.size())}};
}

Result<std::optional<uint64_t>> find_valid_frame_after(int fd, uint64_t start, uint64_t end) {
  using Out = std::optional<uint64_t>;
  std::vector<char> buf(kScanWindow, '\0');
  uint64_t pos = start;
  while (pos < end) {
    size_t window = static_cast<size_t>(std::min<uint64_t>(end - pos, kScanWindow));
    if (end - pos < 4) return Out{};
    auto got = pread_full(fd, buf.data(), window, pos);
    if (!got) return common::fail(read_error(pos, got.error()));
    if (*got < 4) return Out{};
    for (size_t i = 0; i + 4 <= *got; ++i) {
      if (std::memcmp(buf.data() + i, kFrameMagic.data(), 4) != 0) continue;
      auto frame = ZK_TRY(read_frame_bytes(fd, pos + i, end));
      if (!frame || !checksum_ok(frame->bytes)) continue;
      if (!walk_payload(payload_of(frame->bytes), [](Op) -> Status { return {}; })) continue;
      return Out{pos + i};
    }
    if (*got < window) return Out{};
    pos += window - 3;
  }
  return Out{};
}

Result<std::pair<uint64_t, uint64_t>> replay_reader(int fd, const ApplyOp& apply, std::string_view file) {
  auto named = [&](FormatError e) {
    if (!file.empty()) e.message += fmt::format(" in {}", file);
    return common::fail(std::move(e));
  };
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return named(FormatError::io(fmt::format("WAL seek end: {}", os_error_text(errno))));
  const uint64_t file_len = static_cast<uint64_t>(end);
  uint64_t offset = 0;
  std::optional<uint64_t> prev_seq;
  while (offset < file_len) {
    auto frame = read_frame_bytes(fd, offset, file_len);
    if (!frame) return named(std::move(frame).error());
    if (!*frame || !checksum_ok((*frame)->bytes)) {
      // A crash tears only the last write, so a bad frame is damage only
      // when a valid frame follows it. Bytes inside the bad frame's own
      // extent are its payload (a value may hold a well-formed frame), so
      // a frame whose intact header claims more than the file holds is the
      // torn write itself, and the search for later frames starts after
      // the extent its header claims.
      auto header = read_frame_header(fd, offset, file_len);
      if (!header) return named(std::move(header).error());
      uint64_t search_from = offset;
      if (*header) {
        if ((*header)->length > file_len - offset) return std::pair{offset, file_len};
        search_from = offset + (*header)->length;
      }
      auto next = find_valid_frame_after(fd, search_from, file_len);
      if (!next) return named(std::move(next).error());
      if (*next) {
        return named(FormatError::corrupt(
            fmt::format("WAL damage at offset {} with valid frames after (next at {})", offset, **next)));
      }
      return std::pair{offset, file_len};
    }
    const uint64_t seq = (*frame)->seq;
    if (prev_seq && seq <= *prev_seq) {
      return named(FormatError::corrupt(fmt::format("WAL sequence must increase: {} after {}", seq, *prev_seq)));
    }
    // Errors of `apply` pass through untouched; decoding errors are the log's.
    std::optional<FormatError> apply_error;
    auto walked = walk_payload(payload_of((*frame)->bytes), [&](Op op) -> Status {
      auto st = apply(seq, std::move(op));
      if (!st) apply_error = st.error();
      return st;
    });
    if (!walked) {
      if (apply_error) return common::fail(std::move(*apply_error));
      return named(std::move(walked).error());
    }
    offset += (*frame)->bytes.size();
    prev_seq = seq;
  }
  return std::pair{offset, file_len};
}

// ------------------------------------------------------------ log writer --

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::filesystem::path& path, const ApplyOp& apply,
                                                   LogOpened& opened) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    created = fd >= 0;
  }
  if (fd < 0) {
    return common::fail(FormatError::io(fmt::format("open WAL {}: {}", path.string(), os_error_text(errno))));
  }
  std::unique_ptr<LogWriter> log(new LogWriter(path, fd, 0));
  if (created) {
    auto parent = path.parent_path();
    ZK_CHECK(sync_directory(parent.empty() ? std::filesystem::path(".") : parent));
  }
  auto [valid_len, file_len] = ZK_TRY(replay_reader(fd, apply, path.string()));
  opened = LogOpened{valid_len, file_len - valid_len};
  if (valid_len < file_len) {
    // Cut, since refusing to open after an ordinary crash would be worse;
    // but a flipped bit in the last frame looks the same as a tear, so the
    // cut is reported.
    std::fprintf(stderr, "zelkor-v2: %s: torn tail cut at offset %llu (%llu bytes removed)\n",
                 path.filename().string().c_str(), static_cast<unsigned long long>(valid_len),
                 static_cast<unsigned long long>(file_len - valid_len));
    if (::ftruncate(fd, static_cast<off_t>(valid_len)) != 0) {
      return common::fail(FormatError::io(fmt::format("WAL truncate: {}", os_error_text(errno))));
    }
    if (int err = fsync_retry(fd); err != 0) {
      return common::fail(FormatError::io(fmt::format("WAL sync: {}", os_error_text(err))));
    }
  }
  log->length_ = valid_len;
  return log;
}

LogWriter::~LogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t LogWriter::length() const {
  std::lock_guard lock(mu_);
  return length_;
}

Result<uint64_t> LogWriter::append(BytesView frames, LogFault fault) {
  std::lock_guard lock(mu_);
  if (!broken_.empty()) return common::fail(FormatError::io(broken_));
  const bool short_append = fault == LogFault::ShortAppend || fault == LogFault::ShortAppendNoRecover;
  // Frames go at the end of the whole frames, never behind the remains of a
  // failed append.
  const uint64_t start = length_;
  int err = pwrite_all(fd_, short_append ? frames.substr(0, frames.size() / 2) : frames, start);
  if (err == 0 && short_append) err = EIO;
  if (err != 0) {
    cut_back(start, "append", fault == LogFault::ShortAppendNoRecover);
    return common::fail(FormatError::io(fmt::format("WAL append: {}", os_error_text(err))));
  }
  const auto sync_start = std::chrono::steady_clock::now();
  err = fault == LogFault::FailSync ? EIO : fsync_retry(fd_);
  if (err != 0) {
    // Whether any of the frames reached the disk is unknown: take them out,
    // so that a batch reported as failed can never reappear at replay.
    cut_back(start, "sync", false);
    return common::fail(FormatError::io(fmt::format("WAL sync: {}", os_error_text(err))));
  }
  const auto sync_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sync_start);
  length_ = start + frames.size();
  return static_cast<uint64_t>(std::max<int64_t>(0, sync_us.count()));
}

// If the log cannot be cut back to its last whole frame, every later append
// would follow garbage that replay reports as damage, so appends stop until
// reopen.
void LogWriter::cut_back(uint64_t length, const char* what, bool injected_failure) {
  int err = 0;
  if (injected_failure) {
    err = EIO;
  } else if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    err = errno;
  } else {
    err = fsync_retry(fd_);
  }
  if (err != 0) {
    broken_ = fmt::format(
        "write-ahead log unusable after a failed {} (cutting it back to {} bytes failed: {}); "
        "reopen the database",
        what, length, os_error_text(err));
  }
}

Status LogWriter::reset(uint64_t cut) {
  std::lock_guard lock(mu_);
  const uint64_t tail_len = length_ - cut;
  Bytes tail(tail_len, '\0');
  if (tail_len > 0) {
    auto got = pread_full(fd_, tail.data(), tail.size(), cut);
    if (!got || *got != tail.size()) {
      return common::fail(FormatError::io(
          fmt::format("WAL tail read: {}", os_error_text(got ? EIO : got.error()))));
    }
  }
  const std::filesystem::path tmp = ZK_TRY(publish_temp_path(path_));
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return common::fail(
        FormatError::io(fmt::format("WAL reset create {}: {}", tmp.string(), os_error_text(errno))));
  }
  auto abandon = [&](std::string text) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::fail(FormatError::io(std::move(text)));
  };
  if (int err = pwrite_all(fd, tail, 0); err != 0) {
    return abandon(fmt::format("WAL tail re-append: {}", os_error_text(err)));
  }
  if (int err = fsync_retry(fd); err != 0) return abandon(fmt::format("WAL sync: {}", os_error_text(err)));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return abandon(fmt::format("WAL reset rename: {}", os_error_text(errno)));
  }
  // The old descriptor now names an unlinked file: switch before anything
  // else can fail, so no append can go to it.
  ::close(fd_);
  fd_ = fd;
  length_ = tail_len;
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
