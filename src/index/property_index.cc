/*
 * Files objects of one type under the text of their key property values, and answers equality
 * lookups from that. Upserts and lookups render keys through the same function, so they meet by
 * text alone. The two maps in Keys mirror each other and change together under mu_, and each
 * change of keys_ comes with a step of generation_, by which verify knows whether a kept report
 * still holds. A rebuild or a restore replaces the keys whole and sets the applied sequence to the
 * point they stand at. A checkpoint saves keys and KOIDs but no versions, so the comparison with
 * the store dates restored entries by their water mark.
 */
#include "index/property_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/result.h"
#include "index/checkpoint_files.h"
#include "kernel/kernel.h"
#include "model/utf8.h"

namespace zelkor::index {

using model::KError;
using model::KOID;

namespace {

// parse reads exactly four bytes for this, so its length must stay 4.
constexpr std::string_view kMagic = "ZLPI";

KError store_failure(std::string message) { return KError::store(std::move(message)); }

// Holds a rebuild of the index named by INDEX_REBUILD_PARK for up to 500 ms,
// after announcing it by creating the file INDEX_REBUILD_PARK_AT names, so a
// test can act while the rebuild has not yet started; removing the file ends
// the hold early. A file, not the environment, because a rebuild may run on
// the maintainer's thread while the test's thread reads the environment.
void rebuild_park_point(std::string_view name) {
  const char* parked = std::getenv("INDEX_REBUILD_PARK");
  const char* marker = std::getenv("INDEX_REBUILD_PARK_AT");
  if (parked == nullptr || marker == nullptr || name != parked) return;
  if (const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); fd >= 0) ::close(fd);
  std::error_code ec;
  // If the marker could not be created, exists gives false and the hold ends at once.
  for (int waited = 0; std::filesystem::exists(marker, ec) && waited < 500; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string render_key(std::span<const model::Value> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += values[i].debug();
  }
  out += "]";
  return out;
}

std::filesystem::path checkpoint_file(const std::filesystem::path& dir, std::string_view index_name) {
  std::string hex;
  hex.reserve(index_name.size() * 2);
  // Hex keeps any name a single path component: "a/b" becomes 612f62. The unsigned char matters,
  // since a plain char may be negative for bytes from 0x80 up.
  for (unsigned char c : index_name) hex += fmt::format("{:02x}", c);
  return dir / hex;
}

// ---- Keys -------------------------------------------------------------------

void PropertyIndex::Keys::drop(const KOID& koid) {
  auto at = filed.find(koid);
  if (at == filed.end()) return;
  auto list = lists.find(at->second.key);
  if (list != lists.end()) {
    // Walks the list of this one key and keeps the order of the rest.
    std::erase(list->second, koid);
    if (list->second.empty()) lists.erase(list);
  }
  filed.erase(at);
}

void PropertyIndex::Keys::put(const KOID& koid, const std::string& key, uint64_t version) {
  // Without this the KOID would stand in two lists, and the emplace would keep its old key and
  // version. `key` must not refer into these maps, as the drop may free it.
  drop(koid);
  lists[key].push_back(koid);
  filed.emplace(koid, Filed{key, version});
}

bool PropertyIndex::Keys::older(const KOID& koid, uint64_t version) const {
  auto at = filed.find(koid);
  // An equal version is not older, so the same event can be applied twice. An entry restored with
  // version 0 gives way to any version.
  return at != filed.end() && version < at->second.version;
}

// ---- PropertyIndex ------------------------------------------------------------

PropertyIndex::PropertyIndex(std::string name, std::string type_name, std::vector<std::string> key_properties)
    : name_(std::move(name)), type_name_(std::move(type_name)), key_properties_(std::move(key_properties)) {}

std::optional<std::string> PropertyIndex::key_of(const model::PropertyMap& properties) const {
  std::vector<model::Value> values;
  values.reserve(key_properties_.size());
  // Values are taken in the order of key_properties_, so a lookup must give its values in that
  // order too.
  for (const auto& p : key_properties_) {
    auto it = properties.find(p);
    if (it == properties.end()) return std::nullopt;
    values.push_back(it->second);
  }
  return render_key(values);
}

IndexState PropertyIndex::state() const {
  // The state has its own mutex, so it can be read while a rebuild holds mu_ for long.
  std::shared_lock lock(state_mu_);
  return state_;
}

void PropertyIndex::set_state(IndexState state) {
  std::unique_lock lock(state_mu_);
  state_ = state;
}

model::Result<void> PropertyIndex::upsert(const KOID& koid, const model::KnowledgeObject& ko) {
  std::optional<std::string> key;
  // For an object of another type the key stays empty, and the KOID is dropped below: an object
  // that changed its type or lost a key property leaves the index this way.
  if (ko.metadata.type_name == type_name_) key = key_of(ko.properties);
  std::unique_lock lock(mu_);
  // The index already holds a later version: this one is an event the
  // maintainer had in hand before a rebuild read the store.
  if (keys_.older(koid, ko.version)) return {};
  // Stepped only after the check above, since an ignored upsert changes no key and a kept report
  // stays valid.
  ++generation_;
  if (key) {
    keys_.put(koid, *key, ko.version);
  } else {
    keys_.drop(koid);
  }
  return {};
}

model::Result<void> PropertyIndex::remove(const KOID& koid) {
  std::unique_lock lock(mu_);
  ++generation_;
  keys_.drop(koid);
  return {};
}

model::Result<std::vector<KOID>> PropertyIndex::scan_eq(std::span<const model::Value> key) const {
  if (key.size() != key_properties_.size()) {
    return std::unexpected(KError::invalid_query(
        fmt::format("index '{}' expects {} key properties, got {}", name_, key_properties_.size(), key.size())));
  }
  const std::string text = render_key(key);
  std::vector<KOID> out;
  {
    std::shared_lock lock(mu_);
    auto it = keys_.lists.find(text);
    // The list is copied under the lock, so that sorting it does not hold up writers.
    if (it != keys_.lists.end()) out = it->second;
  }
  // Filed in commit order, which is mostly KOID order already.
  if (!std::ranges::is_sorted(out)) std::ranges::sort(out);
  return out;
}

std::optional<uint64_t> PropertyIndex::count_eq(std::span<const model::Value> key) const {
  if (key.size() != key_properties_.size()) return std::nullopt;
  const std::string text = render_key(key);
  std::shared_lock lock(mu_);
  auto it = keys_.lists.find(text);
  // Zero is an exact answer, that no object has this key; no value means the question does not fit
  // the index.
  return it == keys_.lists.end() ? 0 : it->second.size();
}

bool PropertyIndex::covers(std::string_view type_name, std::string_view property) const {
  // Keys are matched whole, so an index over two properties cannot answer for one of them alone.
  return type_name == type_name_ && key_properties_.size() == 1 && key_properties_[0] == property;
}

uint64_t PropertyIndex::len() const {
  std::shared_lock lock(mu_);
  return keys_.filed.size();
}

size_t PropertyIndex::key_count() const {
  std::shared_lock lock(mu_);
  return keys_.lists.size();
}

model::Result<VerifyReport> PropertyIndex::verify(const kernel::Kernel& kernel) const {
  const uint64_t applied = applied_seq();
  const uint64_t head = ZK_TRY(kernel.repository().current_seq());
  if (applied == head) return VerifyReport{std::string(name_), {}, {}, len(), true};

  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    // mu_ is released before kept_mu_ is taken, here and at the end, so verify never holds both.
    generation = generation_;
  }
  {
    std::lock_guard kept(kept_mu_);
    if (kept_ && kept_->head == head && kept_->generation == generation) return kept_->report;
  }
  comparisons_.fetch_add(1);
  std::shared_lock lock(mu_);
  // Read again because a writer may have come in since the first read; this lock lasts through the
  // comparison, so the report belongs to this generation.
  const uint64_t compared_generation = generation_;
  VerifyReport report = ZK_TRY(compare_keys(kernel));
  lock.unlock();
  // Kept only when neither moved during the comparison: the answer is then
  // exactly the one for this head and generation.
  if (compared_generation == generation && ZK_TRY(kernel.repository().current_seq()) == head) {
    std::lock_guard kept(kept_mu_);
    kept_ = KeptVerify{head, generation, report};
  }
  return report;
}

model::Result<VerifyReport> PropertyIndex::compare_with_store(const kernel::Kernel& kernel) const {
  std::shared_lock lock(mu_);
  return compare_keys(kernel);
}

model::Result<VerifyReport> PropertyIndex::compare_keys(const kernel::Kernel& kernel) const {
  kernel::KnowledgeRepository& repo = kernel.repository();
  // Two passes: the store's heads give the expected KOIDs and the missing ones, then the filed
  // entries outside that set are the extra ones.
  const auto heads = ZK_TRY(repo.scan_heads());
  VerifyReport report{std::string(name_), {}, {}, 0, true};
  // An entry restored from a checkpoint holds the version current at its
  // water mark: that of every object whose head is stamped no later.
  std::optional<uint64_t> restored_ts;
  if (keys_.restored_at && *keys_.restored_at > 0) {
    // Heads carry commit timestamps, not journal sequences, so the water mark is turned into the
    // timestamp of its event. If there is no such event, restored entries cannot be dated and do
    // not pass as current by their water mark.
    if (auto water = ZK_TRY(repo.get_event(*keys_.restored_at))) restored_ts = water->ts;
  }
  std::set<KOID> expected;
  for (const auto& h : heads) {
    if (h.head.lifecycle == model::LifecycleState::Deleted) continue;
    auto at = ZK_TRY(repo.get_version_at(h.koid, h.head.commit_ts));
    if (!at || at->object.metadata.type_name != type_name_) continue;
    auto key = key_of(at->object.properties);
    if (!key) continue;
    const uint64_t version = at->object.version;
    expected.insert(h.koid);
    // Filed from an older version, even under the right key, the object is
    // missing its later version: the maintainer has that event still to
    // apply, and may move the object to another key and back meanwhile.
    auto filed = keys_.filed.find(h.koid);
    // With a water mark stamped 100, an entry of version 0 is current if its object's head is
    // stamped 90, and missing if that is stamped 120.
    const bool current = filed != keys_.filed.end() &&
                         (filed->second.version == version ||
                          (filed->second.version == 0 && restored_ts && h.head.commit_ts <= *restored_ts));
    // A KOID filed under a wrong key is reported as missing only, since it is in the expected set.
    if (!current || filed->second.key != *key) report.missing.push_back(h.koid);
  }
  for (const auto& [koid, filed] : keys_.filed) {
    if (!expected.contains(koid)) report.extra.push_back(koid);
  }
  // The filed entries come from an unordered map; sorting gives the report a fixed order.
  std::ranges::sort(report.extra);
  report.entries = keys_.filed.size();
  return report;
}

model::Result<void> PropertyIndex::rebuild(const kernel::Kernel& kernel) {
  kernel::KnowledgeRepository& repo = kernel.repository();
  // Read before the heads are scanned: a commit in between may already be in the keys, and
  // applying it again does no harm. Read after the scan, the sequence could cover a commit that
  // the keys lack.
  const uint64_t head = ZK_TRY(repo.current_seq());
  // The state counts too: a newly declared index over an empty journal has sequence 0 on both
  // sides and must still go on.
  if (head == applied_seq() && state() == IndexState::Ready) return {};

  rebuild_park_point(name_);
  // Set back first, so that a failure below does not leave partly filled keys marked with the old
  // sequence.
  applied_seq_.store(0);
  std::unique_lock lock(mu_);
  ++generation_;
  // This clears restored_at as well, since every entry now gets its real version.
  keys_ = Keys{};
  const auto heads = ZK_TRY(repo.scan_heads());
  for (const auto& h : heads) {
    if (h.head.lifecycle == model::LifecycleState::Deleted) continue;
    auto at = ZK_TRY(repo.get_version_at(h.koid, h.head.commit_ts));
    if (!at || at->object.metadata.type_name != type_name_) continue;
    if (auto key = key_of(at->object.properties)) keys_.put(h.koid, *key, at->object.version);
  }
  applied_seq_.store(head);
  return {};
}

std::string PropertyIndex::image() const {
  // Layout: magic, u64 number of keys, then per key its u64 length, its bytes, a u64 count and the
  // raw KOIDs. One key "[]" with one KOID takes 4 + 8 + 8 + 2 + 8 + 16 = 46 bytes. The caller
  // holds mu_. Keys come in the map's order, so equal contents may give different bytes.
  std::string out(kMagic);
  common::put_u64_le(out, keys_.lists.size());
  for (const auto& [key, koids] : keys_.lists) {
    common::put_u64_le(out, key.size());
    out += key;
    common::put_u64_le(out, koids.size());
    for (const auto& k : koids) out += k.raw();
  }
  return out;
}

model::Result<void> PropertyIndex::checkpoint(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(store_failure(fmt::format("create property checkpoint dir: {}", os_text(ec.value()))));

  // Held until the file is written: lookups go on meanwhile, updates wait.
  std::shared_lock lock(mu_);
  const std::string content = image();
  const int fd = ::open(checkpoint_file(dir, name_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(store_failure(fmt::format("write property checkpoint: {}", os_text(errno))));
  const char* p = content.data();
  size_t n = content.size();
  // One write may take only part of the bytes, so the loop goes on from where it stopped and
  // repeats a call that a signal interrupted.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(store_failure(fmt::format("write property checkpoint: {}", os_text(err))));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0)
    return std::unexpected(store_failure(fmt::format("write property checkpoint: {}", os_text(errno))));
  return {};
}

model::Result<PropertyIndex::Keys> PropertyIndex::parse(std::string_view file) const {
  const auto truncated = [] { return std::unexpected(store_failure("property checkpoint corrupt: truncated")); };
  common::ByteReader r(file);
  auto magic = r.bytes(4);
  if (!magic) return truncated();
  if (*magic != kMagic) {
    return std::unexpected(store_failure(fmt::format("property checkpoint '{}' corrupt: bad magic", name_)));
  }
  auto n = r.u64_le();
  if (!n) return truncated();
  Keys keys;
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = r.u64_le();
    if (!len) return truncated();
    auto key = r.bytes(*len);
    if (!key) return truncated();
    if (!model::valid_utf8(*key)) {
      return std::unexpected(store_failure(fmt::format("property checkpoint '{}' corrupt: bad key", name_)));
    }
    auto m = r.u64_le();
    // The count is checked against what is left before any KOID is read.
    if (!m || *m > r.remaining() / KOID::kSize) return truncated();
    const std::string key_text(*key);
    // A key that occurs again replaces the earlier entry's list.
    if (auto old = keys.lists.find(key_text); old != keys.lists.end()) {
      // Walks a copy, because drop removes from the list itself and erases it with the last KOID.
      for (const auto& k : std::vector<KOID>(old->second)) keys.drop(k);
    }
    for (uint64_t j = 0; j < *m; ++j) {
      const KOID koid = *KOID::from_raw(*r.bytes(KOID::kSize));
      // A KOID listed under two keys ends up under the later one, as put drops the earlier entry.
      keys.put(koid, key_text, 0);
    }
  }
  if (!r.at_end()) {
    return std::unexpected(store_failure(fmt::format("property checkpoint '{}' corrupt: trailing bytes", name_)));
  }
  return keys;
}

model::Result<bool> PropertyIndex::restore(const std::filesystem::path& dir, uint64_t water) {
  const auto path = checkpoint_file(dir, name_);
  struct stat st;
  // False means that there is no checkpoint to take, which the caller can tell from an error in
  // reading one.
  if (::stat(path.c_str(), &st) != 0) return false;
  // As every checkpoint file: no link followed, no FIFO waited on.
  auto file = read_file(path);
  if (!file) return std::unexpected(store_failure(fmt::format("read property checkpoint: {}", os_text(file.error()))));
  // Parsed into a local before the lock is taken, so a corrupt file returns here with the present
  // keys untouched.
  Keys keys = ZK_TRY(parse(*file));
  // Without the water mark, compare_keys could not date the entries of version 0.
  keys.restored_at = water;
  std::unique_lock lock(mu_);
  ++generation_;
  keys_ = std::move(keys);
  applied_seq_.store(water);
  return true;
}

}  // namespace zelkor::index
