// The engine's snapshots and its restore from one.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "storage/db.h"
#include "storage/segment/format.h"

namespace zelkor::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogName = "WAL-000001.log";

// Unpins a snapshot's names on every way out of snapshot_to.
class SnapshotPinGuard {
 public:
  SnapshotPinGuard(std::function<void(const std::vector<std::string>&)> unpin, std::vector<std::string> names)
      : unpin_(std::move(unpin)), names_(std::move(names)) {}
  ~SnapshotPinGuard() { unpin_(names_); }
  SnapshotPinGuard(const SnapshotPinGuard&) = delete;
  SnapshotPinGuard& operator=(const SnapshotPinGuard&) = delete;

 private:
  std::function<void(const std::vector<std::string>&)> unpin_;
  std::vector<std::string> names_;
};

}  // namespace

void Db::unpin(const std::vector<std::string>& names) {
  std::unique_lock lock(state_mu_);
  for (const std::string& n : names) {
    if (auto it = state_.pinned.find(n); it != state_.pinned.end()) state_.pinned.erase(it);
  }
}

Result<SnapshotSummary> Db::snapshot_to(const fs::path& target_given) {
  const fs::path& dir = config_.path;
  // Named once, at the call, as the database directory was at open.
  const fs::path target = ZK_TRY(absolute_directory(target_given));
  ZK_CHECK(require_empty_directory(target, "snapshot dir"));
  ZK_CHECK(create_directory_for(target, "create snapshot dir"));
  SnapCells cells;

  // Capture: the generation, its files and the log's whole frames at one
  // instant. A write holds append_mu_ from its append until its batch is
  // applied, and log resets hold state_mu_ exclusively: we hold both, so
  // the log read through its path is the log the writer holds.
  std::vector<SnapshotFile> files;
  uint64_t g = 0;
  FileDigest log_copy;
  std::vector<std::string> names;
  {
    std::lock_guard appending(append_mu_);
    std::unique_lock lock(state_mu_);
    // Its files are read by name: at a name another store may now hold,
    // the image would mix the two.
    ZK_CHECK(directory_->check("snapshot"));
    g = ZK_TRY(Current::read(dir / "CURRENT")).generation;
    const Manifest manifest = ZK_TRY(Manifest::read(manifest_path(dir, g)));
    files.push_back({"CURRENT", 0, 0});
    files.push_back({manifest_path({}, g).filename().string(), 0, 0});
    for (const SegmentRecord& r : manifest.segments) files.push_back({segment_path({}, r.id).filename().string(), 0, 0});
    for (std::string_view prefix : {"IDENTITY-", "REPLICA-", "PLACEMENT-", "CHECKPOINT-"}) {
      std::vector<SnapshotFile> logs = ZK_TRY(pinned_files(dir, prefix, g));
      files.insert(files.end(), logs.begin(), logs.end());
    }
    files.push_back({std::string(kLogName), 0, 0});
    auto log = file_system().open(dir / kLogName, OpenMode::Read);
    if (!log) return common::fail(FormatError::io(fmt::format("WAL seek: {}", log.error().text())));
    log_copy = ZK_TRY(copy_wal_prefix(**log, target / kLogName));
    for (const SnapshotFile& f : files) {
      state_.pinned.insert(f.name);
      names.push_back(f.name);
    }
  }
  SnapshotPinGuard guard([this](const std::vector<std::string>& n) { unpin(n); }, std::move(names));
  cells.phase("capture_ms");

  uint64_t total = log_copy.size;
  for (size_t i = 0; i < files.size(); ++i) {
    SnapshotFile& f = files[i];
    FileDigest d;
    if (f.name == kLogName) {
      d = log_copy;
    } else {
      if (i == 1) crash_park("ZELKOR_V2_SNAP_PARK", target, "during_copy");
      if (f.name == "CURRENT") {
        // The image is written fresh: the store's own CURRENT may already
        // name a newer generation.
        d = ZK_TRY(write_snapshot_current(target, g));
      } else {
        d = ZK_TRY(copy_snapshot_file(dir / f.name, target / f.name));
      }
      total += d.size;
    }
    f.size = d.size;
    f.checksum = d.checksum;
  }
  crash_park("ZELKOR_V2_SNAP_PARK", target, "after_copy");
  cells.phase("copy_ms");

  ZK_CHECK(verify_snapshot_copies(target, files));
  crash_park("ZELKOR_V2_SNAP_PARK", target, "after_verify");
  cells.phase("verify_ms");

  // The marker goes last and is durable (file and directory synced) before
  // the snapshot counts as taken.
  SnapshotMarker marker{files, g, kSnapshotMarkerVersion};
  ZK_CHECK(publish_atomic_staged(marker_path(target, g), marker.encode(), "SNAPSHOT"));
  crash_park("ZELKOR_V2_SNAP_PARK", target, "after_marker");
  const auto count = static_cast<uint32_t>(files.size());
  cells.finish(total, count);
  return SnapshotSummary{g, total, count};
}

Result<RestoreSummary> Db::restore_from_dir(const fs::path& snapshot_given) {
  const fs::path snapshot = ZK_TRY(absolute_directory(snapshot_given));
  auto entries = file_system().list(snapshot);
  if (!entries) {
    return common::fail(
        FormatError::io(fmt::format("scan snapshot {}: {}", snapshot.string(), entries.error().text())));
  }
  uint64_t generation = 0;
  for (const DirEntry& e : *entries) {
    if (!e.name.starts_with("SNAPSHOT-")) continue;
    if (auto n = parse_file_number(std::string_view(e.name).substr(9))) {
      generation = *n;
      break;
    }
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const fs::path temp = ZK_TRY(absolute_directory(tmp / fmt::format("zelkor-restore-{}-{}", ::getpid(), ns)));

  std::unique_ptr<Db> restored = ZK_TRY(restore_from(snapshot, temp));
  const auto pairs = ZK_TRY(restored->scan({}));
  std::unordered_set<BytesView> keep;
  for (const auto& [k, v] : pairs) keep.insert(k);
  const auto live = ZK_TRY(scan({}));

  std::vector<Op> ops;
  for (const auto& [k, v] : live) {
    if (!keep.contains(k)) ops.push_back(Op::del(k));
  }
  for (const auto& [k, v] : pairs) ops.push_back(Op::put(k, v));
  if (!ops.empty()) ZK_CHECK(write(std::move(ops)));

  restored.reset();
  (void)remove_tree(temp);
  return RestoreSummary{generation, pairs.size()};
}

}  // namespace zelkor::storage
