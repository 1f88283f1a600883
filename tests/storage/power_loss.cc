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
#include <vector>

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
  // file -> page number -> the page as of the file's last sync (up to its
  // durable length), for the pages changed since then
  std::map<ino_t, std::map<uint64_t, Bytes>> old_pages;
  uint64_t syncs = 0;
  std::optional<uint64_t> cut_at;        // sync count after which nothing counts
  std::optional<uint64_t> kill_at;       // sync during which the process dies
  bool dead = false;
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

constexpr uint64_t kPage = 4096;

fs::path shadow_of(const Watch& w, ino_t ino) { return w.shadow / std::to_string(ino); }

bool power_cut(const Watch& w) { return w.cut_at && w.syncs >= *w.cut_at; }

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
  w.old_pages.erase(st.st_ino);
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
    const uint64_t synced = it == w.durable.end() ? 0 : it->second;
    static const std::map<uint64_t, Bytes> kNone;
    auto pages_it = w.old_pages.find(ino);
    const std::map<uint64_t, Bytes>& old = pages_it == w.old_pages.end() ? kNone : pages_it->second;
    auto restore = [&](uint64_t page, uint64_t from, uint64_t to) {
      auto p = old.find(page);
      for (uint64_t i = from; i < to; ++i) {
        const uint64_t at = i - page * kPage;
        now[i] = p != old.end() && at < p->second.size() ? p->second[at] : '\0';
      }
    };
    // An unsynced cut into the durable bytes may be undone.
    if (now.size() < synced && (tail == PowerLossTail::Drop || rng() % 2 == 0)) {
      const uint64_t from = now.size();
      now.resize(synced);
      for (uint64_t page = from / kPage; page * kPage < synced; ++page) {
        restore(page, std::max(from, page * kPage), std::min((page + 1) * kPage, synced));
      }
    }
    // Pages overwritten since the last sync: back as they were, all of them,
    // those after a random prefix, or one.
    std::vector<uint64_t> changed;
    for (const auto& [page, bytes] : old) {
      if (page * kPage < std::min<uint64_t>(now.size(), synced)) changed.push_back(page);
    }
    size_t keep_new = 0;
    if (tail == PowerLossTail::KeepPrefix) keep_new = rng() % (changed.size() + 1);
    std::optional<size_t> only;
    if (tail == PowerLossTail::ZeroOnePage && !changed.empty()) only = rng() % changed.size();
    for (size_t i = keep_new; i < changed.size(); ++i) {
      if (only && i != *only) continue;
      const uint64_t page = changed[i];
      restore(page, page * kPage, std::min<uint64_t>({(page + 1) * kPage, synced, now.size()}));
    }
    if (synced >= now.size()) return now;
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
  g_watch = new Watch{};
  g_watch->root = fs::absolute(root).lexically_normal();
  g_watch->shadow = std::move(shadow);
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
  return power_cut(*g_watch);
}

void PowerLoss::kill_at(uint64_t n) {
  std::lock_guard g(g_mu);
  g_watch->kill_at = g_watch->syncs + n;
}

bool PowerLoss::dead() const {
  std::lock_guard g(g_mu);
  return g_watch->dead;
}

void PowerLoss::revive() {
  std::lock_guard g(g_mu);
  g_watch->dead = false;
  g_watch->kill_at.reset();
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
  w.old_pages.clear();
  w.cut_at.reset();
  w.kill_at.reset();
  w.dead = false;
  w.at_cut.reset();
  sync_tree(w, w.root);
}

PowerLoss::Sync PowerLoss::note_sync(const fs::path& synced, bool directory) {
  std::lock_guard g(g_mu);
  if (g_watch == nullptr) return Sync::Unwatched;
  Watch& w = *g_watch;
  const fs::path path = fs::absolute(synced).lexically_normal();
  if (!under(path, w.root)) return Sync::Unwatched;
  if (power_cut(w)) return Sync::Recorded;
  if (w.dead) return Sync::Dead;
  w.syncs += 1;
  if (w.kill_at && w.syncs == *w.kill_at && !(w.cut_at && w.syncs == *w.cut_at)) {
    // The process dies during this sync: it never happened.
    w.syncs -= 1;
    w.dead = true;
    return Sync::Dead;
  }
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
    return Sync::Recorded;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Sync::Recorded;
  if (directory && S_ISDIR(st.st_mode)) {
    w.listings[path] = list(w, path);
  } else if (!directory && S_ISREG(st.st_mode)) {
    record_file(w, path);
  }
  return Sync::Recorded;
}

bool PowerLoss::note_change(const fs::path& changed, uint64_t offset, std::optional<uint64_t> length) {
  std::lock_guard g(g_mu);
  if (g_watch == nullptr) return true;
  Watch& w = *g_watch;
  const fs::path path = fs::absolute(changed).lexically_normal();
  if (!under(path, w.root)) return true;
  if (power_cut(w)) return true;  // never happened: the tree as of the cut is kept
  if (w.dead) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  auto durable = w.durable.find(st.st_ino);
  if (durable == w.durable.end()) return true;
  const uint64_t synced = durable->second;
  const uint64_t end = std::min(synced, length ? offset + *length : synced);
  if (offset >= end) return true;
  std::map<uint64_t, Bytes>& old = w.old_pages[st.st_ino];
  std::ifstream in(path, std::ios::binary);
  for (uint64_t page = offset / kPage; page * kPage < end; ++page) {
    if (old.contains(page)) continue;
    // Unchanged since the sync, so as the sync left it (a cut file shorter
    // than its durable length has kept its lost pages already).
    Bytes bytes(std::min(kPage, synced - page * kPage), '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(page * kPage));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    old.emplace(page, std::move(bytes));
  }
  return true;
}

bool PowerLoss::alive(const fs::path& changed) {
  std::lock_guard g(g_mu);
  if (g_watch == nullptr || !g_watch->dead) return true;
  return !under(fs::absolute(changed).lexically_normal(), g_watch->root);
}

}  // namespace zelkor::testing
