#pragma once
// Index doubles for similarity search tests: a maintainer whose vector and
// text indexes answer from fixed hit lists, as whole lists (search) and,
// where asked, as scans of the same hits in the order an index hands them
// out; its lag and its text search can fail on demand.

#include <atomic>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "index_api/index.h"
#include "kernel/kernel.h"
#include "kernel/similarity_internal.h"

namespace zelkor::kernel::testing {

using model::KError;
using model::KOID;

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs a search hook's writes on a thread of their own while the search
// waits: written on the search's own thread, they would take the write
// path's locks inside the search's hold on the maintainer, an order the
// store never takes and ThreadSanitizer reports as a potential deadlock.
inline void write_from_another_thread(const std::function<void()>& writes) { std::thread(writes).join(); }

// The order an index hands its hits out in, after a later hit of a KOID
// replaced an earlier one, as the literal search's maps do.
template <class H, class Get>
std::vector<H> ranked(const std::vector<H>& hits, Get score) {
  std::map<KOID, H> last;
  for (const auto& h : hits) last.insert_or_assign(h.koid, h);
  std::vector<H> out;
  for (auto& [koid, h] : last) out.push_back(h);
  std::ranges::stable_sort(out, [&](const H& a, const H& b) { return scored_before(score(a), a.koid, score(b), b.koid); });
  return out;
}

class ListVectorScan final : public index::VectorScan {
 public:
  ListVectorScan(std::vector<index::VectorHit> hits, float bound) : hits_(std::move(hits)), bound_(bound) {}
  std::optional<index::VectorHit> next() override {
    if (at_ == hits_.size()) return std::nullopt;
    return hits_[at_++];
  }
  float error_bound() const override { return bound_; }
  // The literal placing: the rest walked in order, every positive hit
  // passed to `counted`. Declined unless `places`.
  model::Result<std::optional<std::vector<Placed>>> place(std::span<const KOID> targets,
                                                          const Counted& counted) override {
    if (!places) return std::optional<std::vector<Placed>>();
    std::vector<Placed> out(targets.size());
    uint64_t before = 0;
    for (size_t at = at_; at < hits_.size(); ++at) {
      const index::VectorHit& h = hits_[at];
      if (auto t = std::ranges::find(targets, h.koid); t != targets.end()) {
        Placed& p = out[static_cast<size_t>(t - targets.begin())];
        p.similarity = h.similarity;
        if (h.similarity > 0.0f) p.before = before;
      }
      if (counted && h.similarity > 0.0f && ZK_TRY(counted(h.koid))) ++before;
    }
    return std::optional<std::vector<Placed>>(std::move(out));
  }
  // The literal count of every positive hit; where `cuts` and the count
  // reaches a target's `enough`, `enough` itself, as a bound.
  model::Result<std::optional<std::vector<Placed>>> place_all(std::span<const KOID> targets,
                                                              std::span<const uint64_t> enough) override {
    auto out = ZK_TRY(place(targets, [](const KOID&) -> model::Result<bool> { return true; }));
    if (!out || !cuts || enough.size() != targets.size()) return out;
    for (size_t i = 0; i < targets.size(); ++i) {
      Placed& p = (*out)[i];
      if (p.similarity && *p.similarity > 0.0f && p.before >= enough[i]) {
        p.before = enough[i];
        p.at_least = true;
      }
    }
    return out;
  }
  std::optional<std::vector<KOID>> entries() const override {
    if (!lists) return std::nullopt;
    std::vector<KOID> out;
    for (const auto& h : hits_) out.push_back(h.koid);
    return out;
  }
  bool places = true;
  bool cuts = true;   // place_all answers with bounds where it may
  bool lists = true;  // entries() lists the hits

 private:
  std::vector<index::VectorHit> hits_;
  float bound_;
  size_t at_ = 0;
};

class ListTextScan final : public index::TextScan {
 public:
  explicit ListTextScan(std::vector<index::TextHit> hits, std::shared_ptr<std::atomic<size_t>> handed = nullptr)
      : hits_(std::move(hits)), handed_(std::move(handed)) {}
  model::Result<std::optional<index::TextHit>> next() override {
    if (at_ == hits_.size()) return std::optional<index::TextHit>();
    if (handed_) handed_->fetch_add(1, std::memory_order_relaxed);
    return std::optional<index::TextHit>(hits_[at_++]);
  }
  // The literal placing: the rest walked in order; where `cuts` and the
  // count reaches a target's `enough`, `enough` itself, as a bound.
  // Declined unless `places`.
  model::Result<std::optional<std::vector<Placed>>> place(std::span<const KOID> targets,
                                                          std::span<const uint64_t> enough) override {
    if (!places) return std::optional<std::vector<Placed>>();
    std::vector<Placed> out(targets.size());
    for (size_t at = at_; at < hits_.size(); ++at) {
      if (auto t = std::ranges::find(targets, hits_[at].koid); t != targets.end()) {
        out[static_cast<size_t>(t - targets.begin())] = Placed{.score = hits_[at].score, .before = at - at_};
      }
    }
    if (!cuts || enough.size() != targets.size()) return std::optional<std::vector<Placed>>(std::move(out));
    for (size_t i = 0; i < targets.size(); ++i) {
      Placed& p = out[i];
      if (p.score && p.before >= enough[i]) {
        p.before = enough[i];
        p.at_least = true;
      }
    }
    return std::optional<std::vector<Placed>>(std::move(out));
  }
  bool places = false;
  bool cuts = true;  // place answers with bounds where it may

 private:
  std::vector<index::TextHit> hits_;
  std::shared_ptr<std::atomic<size_t>> handed_;  // counts the hits next() hands out
  size_t at_ = 0;
};

// Indexes answering from fixed hit lists; with `scans`, also through scans
// of the same hits.
class HitVectors final : public index::VectorIndex {
 public:
  std::vector<index::VectorHit> hits;
  bool scans = true;
  bool places = true;  // its scans place targets
  void upsert(const KOID&, std::string_view, std::span<const float>) override {}
  void remove(const KOID&) override {}
  std::vector<index::VectorHit> search(std::span<const float>, size_t, std::optional<std::string_view>) const override {
    return hits;
  }
  std::unique_ptr<index::VectorScan> scan(std::span<const float>, std::optional<std::string_view>) const override {
    if (!scans) return nullptr;
    auto scan = std::make_unique<ListVectorScan>(ranked(hits, [](const index::VectorHit& h) { return h.similarity; }), 0);
    scan->places = places;
    return scan;
  }
  // The similarities of the hits the scans hand out; declined where they
  // decline.
  std::optional<std::vector<std::optional<float>>> similarities(std::span<const float>, std::span<const KOID> koids,
                                                                std::optional<std::string_view>) const override {
    if (!scans) return std::nullopt;
    std::map<KOID, float> by_koid;
    for (const auto& h : hits) by_koid.insert_or_assign(h.koid, h.similarity);
    std::vector<std::optional<float>> out;
    for (const KOID& koid : koids) {
      auto it = by_koid.find(koid);
      out.push_back(it == by_koid.end() ? std::nullopt : std::optional<float>(it->second));
    }
    return out;
  }
  uint64_t len() const override { return hits.size(); }
  model::Result<void> checkpoint(const std::filesystem::path&) override { return {}; }
  std::optional<index::VectorHealth> health() const override { return std::nullopt; }
  bool maybe_rebuild() override { return false; }
};

class HitText final : public index::TextIndex {
 public:
  std::vector<index::TextHit> hits;
  bool scans = true;
  bool places = false;  // its scans place targets
  std::optional<KError> error;  // what search and scan fail with
  // The hits its scans have handed out, all scans together.
  std::shared_ptr<std::atomic<size_t>> handed = std::make_shared<std::atomic<size_t>>(0);
  model::Result<void> upsert(const KOID&, const model::TokenSet&) override { return {}; }
  model::Result<void> remove(const KOID&) override { return {}; }
  model::Result<std::vector<index::TextHit>> search(const model::TokenSet&, size_t) const override {
    if (error) return std::unexpected(*error);
    return hits;
  }
  model::Result<std::unique_ptr<index::TextScan>> scan(const model::TokenSet&) const override {
    if (error) return std::unexpected(*error);
    if (!scans) return std::unique_ptr<index::TextScan>();
    auto scan =
        std::make_unique<ListTextScan>(ranked(hits, [](const index::TextHit& h) { return h.score; }), handed);
    scan->places = places;
    return std::unique_ptr<index::TextScan>(std::move(scan));
  }
  uint64_t len() const override { return hits.size(); }
  model::Result<void> checkpoint(const std::filesystem::path&) override { return {}; }
  model::Result<void> upsert_many(std::span<const std::pair<KOID, model::TokenSet>>) override { return {}; }
  model::Result<void> remove_many(std::span<const KOID>) override { return {}; }
};

// `at_stamp`, when set, answers vector_scan_at: the entries as of that
// stamp, each within `bound` of its exact similarity. Its status reports
// `applied` as the sequence its indexes hold.
class HitMaintainer final : public index::IndexMaintainerApi {
 public:
  model::Result<uint64_t> lag_result = 0;
  std::shared_ptr<HitVectors> vec = std::make_shared<HitVectors>();
  std::shared_ptr<HitText> txt = std::make_shared<HitText>();
  std::optional<uint64_t> at_stamp;
  std::vector<index::VectorHit> at_entries;
  float bound = 0;

  model::Result<uint64_t> lag(const Kernel&) const override { return lag_result; }
  std::shared_ptr<index::VectorIndex> vectors() const override { return vec; }
  std::shared_ptr<index::TextIndex> text() const override { return txt; }
  uint64_t applied = 0;
  // What whole_through reports: the indexes hold the journal up to it.
  std::optional<uint64_t> whole;
  std::optional<uint64_t> whole_through() const override { return whole; }
  model::Result<index::MaintainerStatus> status(const Kernel&) const override {
    return index::MaintainerStatus::of(std::nullopt, applied, applied);
  }
  bool at_places = true;  // the scans vector_scan_at gives place, cut and list (as ListVectorScan)
  bool at_cuts = true;
  bool at_lists = true;
  std::unique_ptr<index::VectorScan> vector_scan_at(const Kernel&, uint64_t stamp, std::span<const float>,
                                                    std::optional<std::string_view>) const override {
    if (at_stamp != stamp) return nullptr;
    auto scan = std::make_unique<ListVectorScan>(
        ranked(at_entries, [](const index::VectorHit& h) { return h.similarity; }), bound);
    scan->places = at_places;
    scan->cuts = at_cuts;
    scan->lists = at_lists;
    return scan;
  }
  std::optional<uint64_t> vector_dim() const override { return 3; }
};

}  // namespace zelkor::kernel::testing
