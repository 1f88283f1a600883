/*
 * Supplies the copying, hashing and marker encoding that a snapshot is built from, and carries out
 * the whole of a restore. File copies run through stream_copy, which hashes the bytes while
 * writing them, so a FileDigest describes what was read from the source; verify_snapshot_copies
 * then rereads the copies against those digests. The marker lists the name, size and checksum of
 * the snapshot's files, and restore_from depends on it: it finds the one marker, has
 * verify_snapshot check the directory against it, and only then copies, syncs and opens the store.
 * Names in a marker come from disk, so verify_snapshot has to accept them before they are used as
 * copy destinations.
 */
#include "storage/snapshot.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "storage/config.h"
#include "storage/db.h"
#include "storage/manifest.h"
#include "storage/wal_reader.h"

namespace zelkor::storage {
namespace fs = std::filesystem;

namespace {

constexpr char kMarkerMagic[4] = {'Z', 'L', 'S', 'N'};
// The smallest entry a marker can hold: a 4-byte name length, an empty name, an 8-byte size and an
// 8-byte checksum. decode uses it to bound the file count.
constexpr size_t kMinEntryBytes = 20;
constexpr size_t kCopyBuffer = 64 * 1024;

// Appends the low `width` bytes of `v`, least significant first: 0x0102 with width 2 gives 02 01.
// Higher bytes are dropped without an error, so the width must be able to hold the value.
void put_le(Bytes& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Takes the first 8 bytes of the SHA-256 digest as a little-endian integer; the loop starts at
// byte 7 so that byte 0 ends up lowest. The result has to agree with checksum64, because
// write_snapshot_current records checksum64 of CURRENT and the verification passes recompute that
// file's checksum through here.
uint64_t digest_checksum(common::Sha256& sha) {
  const common::Digest d = sha.finish();
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

FormatError truncated(uint64_t need, uint64_t at, uint64_t remain) {
  return FormatError::corrupt(fmt::format("truncated: need {} bytes at offset {}, {} remain", need, at, remain));
}

// Checks sequence by sequence: the lead byte gives the number n of continuation bytes, each of
// which adds six bits to the code point. An empty string is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must lie inside the string; a
    // sequence cut off by the end is refused before it is read.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // The smallest code point that needs n continuation bytes, which rules out overlong forms. The
    // bytes C0 AF decode to 0x2F with n = 1, below 0x80, and are refused. The next line also
    // refuses surrogates and values above 0x10FFFF.
    const uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The name as a string literal would show it, so that a hostile name cannot
// pass for another in an error message.
std::string as_literal(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// Accepts a name only if it is a single path component. Joining an absolute name to a directory
// would replace the directory, ".." would climb out of it, and a NUL would cut the name short in a
// system call.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Creates the directory, then asks for its status, so that a path which turns out not to be a
// directory is reported as ENOTDIR here and not by the first file written into it.
Status create_directory_for(const fs::path& dir, std::string_view what) {
  if (auto made = create_directories_durably(dir); !made) {
    std::string text = made.error().message;
    const std::string prefix = fmt::format("create {}: ", dir.string());
    // The message from below may already begin with "create <dir>: ". That part is removed, since
    // `what` and the path are put in front again.
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return common::fail(FormatError::io(fmt::format("{} {}: {}", what, dir.string(), text)));
  }
  auto info = file_system().status(dir);
  if (!info) return common::fail(FormatError::io(fmt::format("{} {}: {}", what, dir.string(), info.error().text())));
  if (!info->directory) {
    return common::fail(FormatError::io(fmt::format("{} {}: {}", what, dir.string(), OsError{ENOTDIR}.text())));
  }
  return {};
}

namespace {

// Streams `source` (all of it, or `limit` bytes) into `sink`, hashing it.
// `read_error` and `write_error` word the failures.
template <class ReadErr, class WriteErr>
Result<FileDigest> stream_copy(const File& source, std::optional<uint64_t> limit, File* sink,
                               const ReadErr& read_error, const WriteErr& write_error) {
  // One fixed buffer serves the whole copy, so memory use does not grow with the file. A null
  // `sink` turns the copy into a plain hash.
  std::string buf(kCopyBuffer, '\0');
  common::Sha256 sha;
  uint64_t done = 0;
  for (;;) {
    size_t want = kCopyBuffer;
    if (limit) {
      if (done >= *limit) break;
      // The last read is cut to the limit: with a limit of 70000 the reads ask for 65536 and then
      // 4464 bytes. A short read is harmless, because `done` advances by what actually arrived.
      want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, *limit - done));
    }
    auto got = source.read_at(done, buf.data(), want);
    if (!got) return common::fail(read_error(got.error()));
    // A read of zero bytes is the end of the file. That is the normal way out without a limit, but
    // with one it means the log is now shorter than the length measured before the copy, so the
    // copy fails instead of ending early.
    if (*got == 0) {
      if (limit) return common::fail(FormatError::io("WAL shrank during snapshot copy"));
      break;
    }
    const BytesView chunk(buf.data(), *got);
    sha.update(chunk);
    if (sink != nullptr) {
      if (auto w = sink->write_at(done, chunk); !w) return common::fail(write_error(w.error()));
    }
    done += *got;
  }
  return FileDigest{done, digest_checksum(sha)};
}

// `what` is a format string chosen at run time and must have two placeholders, the path first and
// the error text second. An existing file at `path` is truncated.
Result<std::unique_ptr<File>> create_copy(const fs::path& path, std::string_view what) {
  auto file = file_system().open(path, OpenMode::CreateTruncate);
  if (!file) return common::fail(FormatError::io(fmt::format(fmt::runtime(what), path.string(), file.error().text())));
  return std::move(*file);
}

// Syncs before closing, and treats a failed close as a failed sync, so a copy counts as done only
// when both succeeded.
Status sync_copy(File& file, const fs::path& path) {
  if (auto s = file.sync(); !s) {
    return common::fail(FormatError::io(fmt::format("sync snapshot {}: {}", path.string(), s.error().text())));
  }
  if (auto c = file.close(); !c) {
    return common::fail(FormatError::io(fmt::format("sync snapshot {}: {}", path.string(), c.error().text())));
  }
  return {};
}

}  // namespace

// Layout, little-endian: 4 bytes magic, 2 version, 8 generation, 4 file count, then per file a
// 4-byte name length, the name, 8 bytes size and 8 bytes checksum, and last an 8-byte checksum.
// Entries are sorted by name through pointers, leaving `files` as it was. Duplicates are not
// removed, and decode refuses a marker that holds one.
Bytes SnapshotMarker::encode() const {
  std::vector<const SnapshotFile*> sorted;
  sorted.reserve(files.size());
  for (const SnapshotFile& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const SnapshotFile* a, const SnapshotFile* b) {
    return BytesView(a->name) < BytesView(b->name);
  });
  Bytes out(kMarkerMagic, sizeof kMarkerMagic);
  put_le(out, version, 2);
  put_le(out, generation, 8);
  put_le(out, files.size(), 4);
  for (const SnapshotFile* f : sorted) {
    put_le(out, f->name.size(), 4);
    out += f->name;
    put_le(out, f->size, 8);
    put_le(out, f->checksum, 8);
  }
  // The checksum is computed before put_le appends to `out`, so it covers every byte before it and
  // not itself.
  put_le(out, checksum64(out), 8);
  return out;
}

Result<SnapshotMarker> SnapshotMarker::read(const fs::path& path) {
  // Grows with the store: only the kind of file is checked.
  auto bytes = read_own_file(path, kNoReadLimit);
  if (!bytes) {
    return common::fail(FormatError::io(fmt::format("read snapshot marker {}: {}", path.string(), bytes.error().text())));
  }
  return decode(*bytes);
}

// Reads the layout encode writes. The length checks ahead of the fixed fields let a truncation
// error name the exact offset: 4 for the version, 6 for the generation, 14 for the count, with
// entries starting at 18.
Result<SnapshotMarker> SnapshotMarker::decode(BytesView bytes) {
  const size_t len = bytes.size();
  if (len < 4) return common::fail(truncated(4, 0, len));
  if (bytes.substr(0, 4) != BytesView(kMarkerMagic, 4)) {
    return common::fail(FormatError::corrupt("snapshot marker bad magic"));
  }
  Cursor cur(bytes);
  (void)cur.take(4);
  if (len < 6) return common::fail(truncated(2, 4, len - 4));
  SnapshotMarker m;
  m.version = ZK_TRY(cur.u16());
  if (m.version != kSnapshotMarkerVersion) {
    return common::fail(FormatError::unsupported(
        fmt::format("snapshot marker format version {} (this build: {})", m.version, kSnapshotMarkerVersion)));
  }
  if (len < 14) return common::fail(truncated(8, 6, len - 6));
  m.generation = ZK_TRY(cur.u64());
  if (len < 18) return common::fail(truncated(4, 14, len - 14));
  const uint32_t count = ZK_TRY(cur.u32());
  // Bounds the count by the bytes present before reserve() allocates for it. A 58-byte marker has
  // 40 bytes after the fixed fields, room for at most two 20-byte entries, so a count of 3 is
  // refused. The bound ignores the trailing checksum; the reads below catch a marker that is short
  // by that much.
  if ((len - 18) / kMinEntryBytes < count) {
    return common::fail(FormatError::corrupt(
        fmt::format("snapshot marker file_count {} cannot fit in {} remaining bytes", count, len - 18)));
  }
  m.files.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SnapshotFile f;
    f.name = ZK_TRY(cur.vec());
    f.size = ZK_TRY(cur.u64());
    f.checksum = ZK_TRY(cur.u64());
    if (!valid_utf8(f.name)) return common::fail(FormatError::corrupt("snapshot marker non-UTF-8 name"));
    m.files.push_back(std::move(f));
  }
  const uint64_t stored = ZK_TRY(cur.u64());
  if (!cur.at_end()) return common::fail(FormatError::corrupt("snapshot marker trailing bytes"));
  for (size_t i = 1; i < m.files.size(); ++i) {
    // Strictly less, so equal neighbours fail as well as misordered ones. A name therefore appears
    // once and cannot carry two different digests.
    if (!(BytesView(m.files[i - 1].name) < BytesView(m.files[i].name))) {
      return common::fail(FormatError::corrupt(fmt::format("snapshot marker entries not strictly ascending ({} then {})",
                                                           m.files[i - 1].name, m.files[i].name)));
    }
  }
  // By now the cursor has consumed the fixed fields and the stored checksum and stands at the end,
  // so len is at least 26 and the last 8 bytes are exactly `stored`.
  if (checksum64(bytes.substr(0, len - 8)) != stored) {
    return common::fail(FormatError::corrupt("snapshot marker checksum mismatch"));
  }
  return m;
}

// Six digits is a minimum width: generation 42 gives SNAPSHOT-000042, while 1234567 keeps all
// seven digits.
fs::path marker_path(const fs::path& dir, uint64_t generation) {
  return dir / fmt::format("SNAPSHOT-{:06}", generation);
}

Result<FileDigest> hash_streamed(const fs::path& path) {
  auto file = file_system().open(path, OpenMode::Read);
  if (!file) {
    return common::fail(FormatError::io(fmt::format("open {} for restore: {}", path.string(), file.error().text())));
  }
  // There is no limit and no sink, so the whole file is read and hashed, and the write-error
  // callback is never called.
  return stream_copy(
      **file, std::nullopt, nullptr,
      [&](const OsError& e) { return FormatError::io(fmt::format("read {} for restore: {}", path.string(), e.text())); },
      [](const OsError&) { return FormatError{}; });
}

// Parses decimal digits with an optional leading '+'. Leading zeros are accepted, so "000007"
// gives 7. Empty text, any other character or a value above UINT64_MAX gives nullopt.
std::optional<uint64_t> parse_file_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5 just
    // reaches UINT64_MAX and passes, while a 6 lowers the quotient by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Selects the numbered logs up to and including `generation`: with prefix "REPLICA-" and
// generation 7, REPLICA-000007.log is kept and REPLICA-000008.log is left out. A name whose middle
// part is not a number is skipped silently. The result follows the directory listing's order.
Result<std::vector<SnapshotFile>> pinned_files(const fs::path& dir, std::string_view prefix, uint64_t generation) {
  auto entries = file_system().list(dir);
  if (!entries) {
    return common::fail(FormatError::io(fmt::format("scan {}: {}", dir.string(), entries.error().text())));
  }
  std::vector<SnapshotFile> out;
  for (const DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    name.remove_prefix(prefix.size());
    name.remove_suffix(4);
    if (name.empty()) continue;
    const auto n = parse_file_number(name);
    // Size and checksum stay zero here; they are known only once the file has been copied, and the
    // caller has to fill them in.
    if (n && *n <= generation) out.push_back({e.name, 0, 0});
  }
  return out;
}

Result<FileDigest> copy_wal_prefix(const File& log, const fs::path& dest) {
  // The same replay opening runs, so the copy holds exactly the frames a
  // reopen of the source would keep, and a damaged log is refused before
  // anything is written.
  const auto [valid, file_len] = ZK_TRY(replay_reader(log, [](uint64_t, Op) -> Status { return {}; }));
  (void)file_len;
  auto out = ZK_TRY(create_copy(dest, "write snapshot {}: {}"));
  // `valid` limits the copy, so bytes of the log beyond the replayed frames never reach the
  // snapshot. The digest describes this prefix, not the source file as a whole.
  const FileDigest d = ZK_TRY(stream_copy(
      log, valid, out.get(), [](const OsError& e) { return FormatError::io(fmt::format("WAL read: {}", e.text())); },
      [&](const OsError& e) { return FormatError::io(fmt::format("write snapshot {}: {}", dest.string(), e.text())); }));
  ZK_CHECK(sync_copy(*out, dest));
  return d;
}

// Serves both directions: into a snapshot, and out of one in restore_from. The digest covers the
// bytes read from `from`, and the copy is synced and closed before it is returned.
Result<FileDigest> copy_snapshot_file(const fs::path& from, const fs::path& to) {
  auto source = file_system().open(from, OpenMode::Read);
  if (!source) {
    return common::fail(FormatError::io(fmt::format("open {} for snapshot: {}", from.string(), source.error().text())));
  }
  auto out = ZK_TRY(create_copy(to, "create {} in snapshot: {}"));
  const FileDigest d = ZK_TRY(stream_copy(
      **source, std::nullopt, out.get(),
      [&](const OsError& e) { return FormatError::io(fmt::format("read {} for snapshot: {}", from.string(), e.text())); },
      [&](const OsError& e) { return FormatError::io(fmt::format("write snapshot {}: {}", to.string(), e.text())); }));
  ZK_CHECK(sync_copy(*out, to));
  return d;
}

// Writes a new CURRENT naming the snapshot's generation instead of copying the source's. The
// digest is taken from the image in memory, so a later reread also checks what reached the disk.
Result<FileDigest> write_snapshot_current(const fs::path& dir, uint64_t generation) {
  const fs::path path = dir / "CURRENT";
  const Bytes image = Current{kCurrentVersion, generation}.encode();
  auto out = ZK_TRY(create_copy(path, "create {} in snapshot: {}"));
  if (auto w = out->write_at(0, image); !w) {
    return common::fail(FormatError::io(fmt::format("write snapshot CURRENT: {}", w.error().text())));
  }
  if (auto s = out->sync(); !s) {
    return common::fail(FormatError::io(fmt::format("sync snapshot CURRENT: {}", s.error().text())));
  }
  if (auto c = out->close(); !c) {
    return common::fail(FormatError::io(fmt::format("sync snapshot CURRENT: {}", c.error().text())));
  }
  return FileDigest{image.size(), checksum64(image)};
}

// Rereads every copy and compares it with the digest taken while copying. A file that cannot be
// read is reported as corrupt, just like one that differs. The first mismatch ends the check.
Status verify_snapshot_copies(const fs::path& dir, const std::vector<SnapshotFile>& files) {
  for (const SnapshotFile& f : files) {
    const fs::path path = dir / f.name;
    auto d = hash_streamed(path);
    if (!d) {
      return common::fail(
          FormatError::corrupt(fmt::format("snapshot verify: read {}: {}", path.string(), d.error().display())));
    }
    if (d->size != f.size || d->checksum != f.checksum) {
      return common::fail(FormatError::corrupt(fmt::format("snapshot verify: {} changed after copy", f.name)));
    }
  }
  return {};
}

Status require_empty_directory(const fs::path& dir, std::string_view what) {
  auto entries = file_system().list(dir);
  // A listing that fails counts as acceptable, so a restore target that does not exist yet gets
  // through and create_directory_for makes it or reports the problem.
  if (entries && !entries->empty()) {
    return common::fail(FormatError::invalid(fmt::format("{} {} is not empty", what, dir.string())));
  }
  return {};
}

// Timing is switched on by the environment variable; without it phase() and finish() return at
// once. The clock starts here, so the first phase includes everything since construction.
SnapCells::SnapCells() : last_mark_(std::chrono::steady_clock::now()) {
  if (const char* path = std::getenv("ZELKOR_V2_SNAP_CELLS"); path != nullptr) output_ = fs::path(path);
}

// Records the whole milliseconds since the previous mark under `name`, then moves the mark. Call
// it at the end of a phase, not at its start.
void SnapCells::phase(std::string_view name) {
  if (!output_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto ms = now > last_mark_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_mark_).count() : 0;
  cells_.emplace_back(std::string(name), static_cast<uint64_t>(ms));
  last_mark_ = now;
}

// Closes the last phase as "marker_ms" and writes one JSON object, such as
// {"marker_ms":12,"bytes_copied":1000,"read_bytes":2000,"file_count":3}. read_bytes is derived as
// twice the copied bytes, not measured. A failure is only printed to stderr, so it cannot fail the
// snapshot.
void SnapCells::finish(uint64_t bytes_copied, uint32_t file_count) {
  if (!output_) return;
  phase("marker_ms");
  std::string line = "{";
  for (const auto& [name, ms] : cells_) line += fmt::format("\"{}\":{},", name, ms);
  line += fmt::format("\"bytes_copied\":{},\"read_bytes\":{},\"file_count\":{}}}", bytes_copied, bytes_copied * 2,
                      file_count);
  auto file = file_system().open(*output_, OpenMode::CreateTruncate);
  IoResult<void> written = file ? (*file)->write_at(0, line) : IoResult<void>(std::unexpected(file.error()));
  if (written && file) written = (*file)->close();
  if (!written) std::fprintf(stderr, "zelkor-v2: snapshot cells not written: %s\n", written.error().text().c_str());
}

// Requires exactly one marker. None means the snapshot was not completed, and with several there
// is no telling which file list applies.
Result<SnapshotMarker> read_snapshot_marker(const fs::path& dir) {
  auto entries = file_system().list(dir);
  if (!entries) {
    return common::fail(FormatError::io(fmt::format("scan snapshot {}: {}", dir.string(), entries.error().text())));
  }
  std::vector<std::pair<std::string, uint64_t>> markers;
  for (const DirEntry& e : *entries) {
    if (!e.name.starts_with("SNAPSHOT-")) continue;
    // The 9 is the length of "SNAPSHOT-". A name whose rest is not a number is not counted as a
    // marker.
    if (auto n = parse_file_number(std::string_view(e.name).substr(9))) markers.emplace_back(e.name, *n);
  }
  if (markers.empty()) {
    return common::fail(
        FormatError::invalid(fmt::format("{} holds no snapshot marker — incomplete snapshot", dir.string())));
  }
  if (markers.size() > 1) {
    return common::fail(
        FormatError::corrupt(fmt::format("{} holds {} snapshot markers — ambiguous", dir.string(), markers.size())));
  }
  SnapshotMarker marker = ZK_TRY(SnapshotMarker::read(dir / markers[0].first));
  // The generation is held in both the file name and the contents, so a marker that was renamed is
  // caught here.
  if (marker.generation != markers[0].second) {
    return common::fail(FormatError::corrupt(fmt::format(
        "snapshot marker file name carries generation {}, contents say {}", markers[0].second, marker.generation)));
  }
  return marker;
}

namespace {

// Whether `listed` holds a directory checkpoint at a generation at or above
// `floor`: such a checkpoint covers the floor's delta log, which the
// checkpoint may have pruned before the snapshot was taken.
bool checkpoint_covers(const std::set<std::string, std::less<>>& listed, uint64_t floor) {
  for (const std::string& name : listed) {
    std::string_view n = name;
    if (!n.starts_with("CHECKPOINT-") || !n.ends_with(".log")) continue;
    n.remove_prefix(11);
    n.remove_suffix(4);
    // With a floor of 5, CHECKPOINT-000007.log is enough and CHECKPOINT-000004.log is not.
    if (auto g = parse_file_number(n); g && *g >= floor) return true;
  }
  return false;
}

// Checks completeness first and contents second: the marker must list CURRENT, the manifest, the
// first WAL, each segment the manifest refers to and the logs at its floors. Then every listed
// file, required or not, is hashed, which is the expensive part.
Status verify_snapshot(const fs::path& snapshot, const SnapshotMarker& marker) {
  const uint64_t g = marker.generation;
  std::set<std::string, std::less<>> listed;
  for (const SnapshotFile& f : marker.files) listed.insert(f.name);
  if (!listed.contains("CURRENT")) return common::fail(FormatError::corrupt("snapshot marker carries no CURRENT"));
  const std::string manifest_name = manifest_path({}, g).filename().string();
  for (const std::string& name : {manifest_name, std::string("WAL-000001.log")}) {
    if (!listed.contains(name)) {
      return common::fail(FormatError::corrupt(fmt::format("snapshot marker carries no {}", name)));
    }
  }
  const Manifest manifest = ZK_TRY(Manifest::read(snapshot / manifest_name));
  for (const SegmentRecord& r : manifest.segments) {
    const std::string seg = fmt::format("SEGMENT-{:06}.seg", r.id);
    if (!listed.contains(seg)) {
      return common::fail(
          FormatError::corrupt(fmt::format("snapshot marker omits {} referenced by {}", seg, manifest_name)));
    }
  }
  const std::pair<std::string_view, uint64_t> floors[] = {
      {"IDENTITY-", manifest.identity_floor},
      {"REPLICA-", manifest.replica_floor},
      {"PLACEMENT-", manifest.placement_floor},
  };
  for (const auto& [prefix, floor] : floors) {
    // A floor of zero requires no log. Any other needs the log of exactly that number or a
    // covering checkpoint: for a replica floor of 5, REPLICA-000005.log or a checkpoint numbered 5
    // or higher.
    if (floor == 0) continue;
    if (listed.contains(fmt::format("{}{:06}.log", prefix, floor)) || checkpoint_covers(listed, floor)) continue;
    return common::fail(FormatError::corrupt(
        fmt::format("snapshot marker omits {}{:06}.log — manifest floor {}", prefix, floor, floor)));
  }
  for (const SnapshotFile& f : marker.files) {
    // Must come before the name is joined to a path here, and restore_from relies on it when it
    // writes target / f.name.
    if (!plain_name(f.name)) {
      return common::fail(
          FormatError::corrupt(fmt::format("snapshot marker names non-plain path {}", as_literal(f.name))));
    }
    auto d = hash_streamed(snapshot / f.name);
    if (!d) {
      return common::fail(FormatError::corrupt(fmt::format("snapshot {} is missing: {}", f.name, d.error().display())));
    }
    if (d->size != f.size || d->checksum != f.checksum) {
      return common::fail(
          FormatError::corrupt(fmt::format("snapshot file {} failed integrity (size/checksum)", f.name)));
    }
  }
  return {};
}

}  // namespace

// Nothing is created in the target until the snapshot has passed every check. A failure during the
// copying returns at once and removes nothing, so the files already written stay, and another
// attempt at the same target stops at require_empty_directory.
Result<std::unique_ptr<Db>> restore_from(const fs::path& snapshot_given, const fs::path& target_given) {
  // Both named once, at the call, whatever the working directory becomes
  // while the files are checked and copied.
  const fs::path snapshot = ZK_TRY(absolute_directory(snapshot_given));
  const fs::path target = ZK_TRY(absolute_directory(target_given));
  ZK_CHECK(require_empty_directory(target, "restore target"));
  const SnapshotMarker marker = ZK_TRY(read_snapshot_marker(snapshot));
  ZK_CHECK(verify_snapshot(snapshot, marker));
  ZK_CHECK(create_directory_for(target, "create restore target"));
  for (const SnapshotFile& f : marker.files) {
    auto failed = [&](const FormatError& e) {
      // The copy helpers name the path; the restore names the file.
      std::string text = e.message;
      // Keeps only the text after the last ": ", so "write snapshot /t/CURRENT: No space left on
      // device" becomes "restore CURRENT: No space left on device".
      if (const size_t colon = text.rfind(": "); colon != std::string::npos) text.erase(0, colon + 2);
      return common::fail(FormatError::io(fmt::format("restore {}: {}", f.name, text)));
    };
    // Each copy is synced, and the directory after the last, so the
    // restored store is durable before it is opened.
    if (auto c = copy_snapshot_file(snapshot / f.name, target / f.name); !c) return failed(c.error());
  }
  if (auto s = sync_directory(target); !s) {
    return common::fail(FormatError::io(fmt::format("restore {}: {}", target.string(), s.error().message)));
  }
  // Only the path is set; every other setting keeps its Config default, and nothing is taken over
  // from the store the snapshot came from.
  Config config;
  config.path = target;
  return Db::open(std::move(config));
}

}  // namespace zelkor::storage
