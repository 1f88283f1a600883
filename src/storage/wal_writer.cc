#include "storage/wal_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

namespace zelkor::storage {

namespace {

// Past 64 KiB of frames the log grows ahead of them by its own length, at
// most 4 MiB at a time: few metadata syncs for a large log, and a small one
// stays exactly its frames.
constexpr uint64_t kGrowFrom = uint64_t{64} << 10;
constexpr uint64_t kMaxGrowth = uint64_t{4} << 20;

}  // namespace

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
  auto bytes = read_own_file(path, kLogMarkReadLimit);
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

LogWriter::LogWriter(std::filesystem::path path, OpenedDirectory dir, std::unique_ptr<File> file)
    : path_(std::move(path)),
      mark_path_(std::filesystem::path(path_).replace_extension(".mark")),
      dir_(std::move(dir)),
      file_(std::move(file)) {}

Status LogWriter::write_mark(const LogMark& mark) {
  if (mark == mark_) return {};
  // Through the directory held open, so the mark lands beside this log
  // wherever the store's folder went, never in a store at the old name.
  ZK_CHECK(publish_atomic_staged(dir_.handle(), mark_path_.filename().string(), mark.encode(), std::nullopt));
  mark_ = mark;
  return {};
}

Status LogWriter::create(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenMode::CreateNew);
  if (!file && file.error().code != EEXIST) {
    return common::fail(FormatError::io(fmt::format("open WAL {}: {}", path.string(), file.error().text())));
  }
  return sync_parent_directory(path);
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
  const std::filesystem::path parent = path.parent_path();
  OpenedDirectory dir = ZK_TRY(OpenedDirectory::take(parent.empty() ? std::filesystem::path(".") : parent));
  std::unique_ptr<LogWriter> log(new LogWriter(path, std::move(dir), std::move(*file)));
  if (created) ZK_CHECK(sync_parent_directory(path));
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
  const LogMark replayed{last_seq, log->allocated_};
  // What was replayed may never have been synced (a writer killed between
  // its write and its sync leaves its frame in the page cache): the log is
  // synced before the mark claims more than it did, or a power cut could
  // take frames from under the mark and lock the store for good.
  if (replayed.seq > log->mark_.seq || replayed.length > log->mark_.length) {
    if (auto synced = log->file_->sync(); !synced) return common::fail(wal_io("sync", synced.error()));
  }
  // Lowered before the tail is cut, so the mark never claims more than the
  // file holds.
  ZK_CHECK(log->write_mark(replayed));
  log->accepted_ = true;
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
  // A log that open refused (or failed to take over) is left as it was
  // found: writing the mark of what was replayed would hide the loss from
  // every later open.
  if (!accepted_ || !file_ || !broken_.empty()) return;
  // The mark records every frame of a closed log. A closed log ends at its
  // last frame, as older code expects, but only once the mark no longer
  // claims the room; should the trim not last, replay reads the zeros as
  // the end all the same. Mark and trim both reach the log itself (the
  // directory held open, the file open), so a store moved or renamed while
  // open is closed where it went.
  Status marked = write_mark(LogMark{last_seq_, length_});
  if (!marked) {
    std::fprintf(stderr, "zelkor-v2: %s: not trimmed at close: %s\n", path_.filename().string().c_str(),
                 marked.error().message.c_str());
    return;
  }
  if (allocated_ > length_) (void)file_->truncate(length_);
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
  // Every step by name goes through the directory held open: a store put
  // at the old name meanwhile never has its log replaced or a file of its
  // own removed.
  const DirectoryHandle& here = dir_.handle();
  const std::filesystem::path tmp = ZK_TRY(publish_temp_path(path_));
  const std::string tmp_name = tmp.filename().string();
  ZK_CHECK(dir_.check("WAL reset"));
  auto created = here.open(tmp_name, OpenMode::CreateTruncate);
  if (!created) {
    return common::fail(
        FormatError::io(fmt::format("WAL reset create {}: {}", tmp.string(), created.error().text())));
  }
  std::unique_ptr<File> file = std::move(*created);
  // Left in a moved directory, whose next open clears it away.
  auto drop_tmp = [&] {
    file.reset();
    if (dir_.check("WAL reset")) (void)here.remove(tmp_name);
  };
  auto abandon = [&](std::string_view what, const OsError& err) -> Status {
    drop_tmp();
    return common::fail(wal_io(what, err));
  };
  if (auto w = file->write_at(0, tail); !w) return abandon("tail re-append", w.error());
  if (auto synced = file->sync(); !synced) return abandon("sync", synced.error());
  // Lowered before the rename: the old log holds what it claims too.
  const uint64_t last_seq = tail_len > 0 ? last_seq_ : 0;
  if (auto marked = write_mark(LogMark{last_seq, tail_len}); !marked) {
    drop_tmp();
    return marked;
  }
  if (auto in_place = dir_.check("WAL reset"); !in_place) {
    drop_tmp();
    return in_place;
  }
  if (auto moved = here.rename(tmp_name, path_.filename().string()); !moved) {
    return abandon("reset rename", moved.error());
  }
  // The old file is now unlinked: switch before anything else can fail, so
  // no append can go to it.
  file_ = std::move(file);
  length_ = tail_len;
  allocated_ = tail_len;
  last_seq_ = last_seq;
  if (auto synced = sync_directory(here); !synced) {
    // The log's new name may not survive a power cut: acknowledging a batch
    // into it could lose that batch, so appends stop until reopen.
    broken_ = fmt::format("write-ahead log unusable after a failed log reset ({}); reopen the database",
                          synced.error().message);
    return synced;
  }
  return {};
}

}  // namespace zelkor::storage
