#include "storage/power_loss.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "storage/file_bytes.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

struct Entry {
  ino_t ino = 0;
  bool dir = false;
  bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

struct Watch {
  fs::path root;
  fs::path shadow;
  std::map<fs::path, Listing> listings;  // directory -> entries at its last sync
  std::map<ino_t, uint64_t> durable;     // file -> length at its last sync
  uint64_t syncs = 0;
  std::optional<uint64_t> cut_at;        // sync count after which nothing counts
  // The tree when the power failed: what the process did afterwards never
  // happened, nor did writes and truncations of its files (a log trimmed at
  // close would otherwise come back shorter than it ever was on disk).
  struct Snapshot {
    std::map<fs::path, Listing> listings;
    std::map<ino_t, Bytes> bytes;
  };
  std::optional<Snapshot> at_cut;
};

std::mutex g_mu;
Watch* g_watch = nullptr;  // guarded by g_mu

bool under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

fs::path shadow_of(const Watch& w, ino_t ino) { return w.shadow / std::to_string(ino); }

// Keeps the file's inode alive under the shadow directory.
void keep_alive(const Watch& w, const fs::path& file, ino_t ino) {
  const fs::path link = shadow_of(w, ino);
  if (::link(file.c_str(), link.c_str()) != 0 && errno != EEXIST) return;
}

Listing list(const Watch& w, const fs::path& dir) {
  Listing out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().filename().string()] = Entry{st.st_ino, S_ISDIR(st.st_mode)};
    if (S_ISREG(st.st_mode)) keep_alive(w, it->path(), st.st_ino);
  }
  return out;
}

void record_file(Watch& w, const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  keep_alive(w, file, st.st_ino);
  w.durable[st.st_ino] = static_cast<uint64_t>(st.st_size);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void snapshot_tree(Watch& w, const fs::path& dir, Watch::Snapshot& out) {
  out.listings[dir] = list(w, dir);
  for (const auto& [name, e] : out.listings[dir]) {
    struct stat st;
    if (e.dir) {
      snapshot_tree(w, dir / name, out);
    } else if (::stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.bytes[st.st_ino] = read_file(dir / name);
    }
  }
}

// Everything under `dir` as it stands becomes durable.
void sync_tree(Watch& w, const fs::path& dir) {
  w.listings[dir] = list(w, dir);
  for (const auto& [name, e] : w.listings[dir]) {
    if (e.dir) {
      sync_tree(w, dir / name);
    } else {
      record_file(w, dir / name);
    }
  }
}

struct Rebuild {
  Watch& w;
  std::mt19937_64& rng;
  PowerLossTail tail;
  bool keep_unsynced_entries;

  // The bytes of file `ino` that survive.
  Bytes survivor(ino_t ino) {
    Bytes now;
    if (w.at_cut) {
      auto kept = w.at_cut->bytes.find(ino);
      if (kept != w.at_cut->bytes.end()) now = kept->second;
    } else {
      const fs::path src = shadow_of(w, ino);
      std::error_code ec;
      if (!fs::exists(src, ec)) return {};
      now = read_file(src);
    }
    auto it = w.durable.find(ino);
    const uint64_t synced = std::min<uint64_t>(it == w.durable.end() ? 0 : it->second, now.size());
    if (synced == now.size()) return now;
    switch (tail) {
      case PowerLossTail::Drop:
        now.resize(synced);
        break;
      case PowerLossTail::KeepPrefix:
        now.resize(synced + rng() % (now.size() - synced + 1));
        break;
      case PowerLossTail::ZeroOnePage: {
        // A page after the one where the unsynced bytes start: when the
        // start of an unsynced frame is lost and a later page of it
        // survives, replay cannot tell bytes in it that form a frame from
        // acknowledged frames (the README's group-commit limit).
        constexpr uint64_t kPage = 4096;
        const uint64_t first = synced / kPage + 1, last = (now.size() - 1) / kPage;
        if (first > last) {
          now.resize(synced);
          break;
        }
        const uint64_t page = first + rng() % (last - first + 1);
        const uint64_t from = std::max(page * kPage, synced);
        const uint64_t to = std::min<uint64_t>((page + 1) * kPage, now.size());
        std::fill(now.begin() + static_cast<ptrdiff_t>(from), now.begin() + static_cast<ptrdiff_t>(to), '\0');
        break;
      }
    }
    return now;
  }

  void build(const fs::path& dir, const fs::path& out) {
    fs::create_directory(out);
    auto synced_it = w.listings.find(dir);
    Listing entries = synced_it == w.listings.end() ? Listing{} : synced_it->second;
    if (keep_unsynced_entries) {
      Listing now;
      if (!w.at_cut) {
        now = list(w, dir);
      } else if (auto it = w.at_cut->listings.find(dir); it != w.at_cut->listings.end()) {
        now = it->second;
      }
      std::set<std::string> names;
      for (const auto& [n, e] : entries) names.insert(n);
      for (const auto& [n, e] : now) names.insert(n);
      for (const std::string& n : names) {
        auto a = entries.find(n);
        auto b = now.find(n);
        const bool same = a != entries.end() && b != now.end() && a->second == b->second;
        if (same || rng() % 2 == 0) continue;
        if (b == now.end()) {
          entries.erase(n);
        } else {
          entries[n] = b->second;
        }
      }
    }
    for (const auto& [name, e] : entries) {
      if (e.dir) {
        build(dir / name, out / name);
      } else {
        storage::write_file(out / name, survivor(e.ino));
      }
    }
  }
};

}  // namespace

PowerLoss::PowerLoss(fs::path root, fs::path shadow) {
  std::lock_guard g(g_mu);
  // Paths are compared as the test file system sees them, made absolute.
  g_watch = new Watch{fs::absolute(root).lexically_normal(), std::move(shadow), {}, {}, 0, std::nullopt, std::nullopt};
  sync_tree(*g_watch, g_watch->root);
}

PowerLoss::~PowerLoss() {
  std::lock_guard g(g_mu);
  delete g_watch;
  g_watch = nullptr;
}

void PowerLoss::cut_at(uint64_t n) {
  std::lock_guard g(g_mu);
  g_watch->cut_at = g_watch->syncs + n;
}

bool PowerLoss::cut() const {
  std::lock_guard g(g_mu);
  return g_watch->cut_at && g_watch->syncs >= *g_watch->cut_at;
}

uint64_t PowerLoss::syncs() const {
  std::lock_guard g(g_mu);
  return g_watch->syncs;
}

void PowerLoss::power_off(std::mt19937_64& rng, PowerLossTail tail, bool keep_unsynced_entries) {
  std::lock_guard g(g_mu);
  Watch& w = *g_watch;
  const fs::path rebuilt = w.root.string() + ".rebuilt";
  fs::remove_all(rebuilt);
  Rebuild{w, rng, tail, keep_unsynced_entries}.build(w.root, rebuilt);
  fs::remove_all(w.root);
  fs::rename(rebuilt, w.root);
  for (const auto& e : fs::directory_iterator(w.shadow)) fs::remove(e.path());
  w.listings.clear();
  w.durable.clear();
  w.cut_at.reset();
  w.at_cut.reset();
  sync_tree(w, w.root);
}

bool PowerLoss::note_sync(const fs::path& synced, bool directory) {
  std::lock_guard g(g_mu);
  if (g_watch == nullptr) return false;
  Watch& w = *g_watch;
  const fs::path path = fs::absolute(synced).lexically_normal();
  if (!under(path, w.root)) return false;
  if (w.cut_at && w.syncs >= *w.cut_at) return true;
  w.syncs += 1;
  if (w.cut_at && w.syncs == *w.cut_at) {
    // The power fails during this sync: it does not count.
    w.at_cut.emplace();
    snapshot_tree(w, w.root, *w.at_cut);
    // Files removed but not yet durably gone keep their bytes too.
    for (const auto& e : fs::directory_iterator(w.shadow)) {
      struct stat kept;
      if (::stat(e.path().c_str(), &kept) == 0 && !w.at_cut->bytes.contains(kept.st_ino)) {
        w.at_cut->bytes[kept.st_ino] = read_file(e.path());
      }
    }
    return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  if (directory && S_ISDIR(st.st_mode)) {
    w.listings[path] = list(w, path);
  } else if (!directory && S_ISREG(st.st_mode)) {
    keep_alive(w, path, st.st_ino);
    w.durable[st.st_ino] = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

}  // namespace zelkor::testing
