// The fill: the objects that score 0, after every positive score, in KOID
// order, as many as the best k still lack.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "kernel/repository.h"
#include "kernel/similarity_fast.h"
#include "model/record_fields.h"
#include "storage/engine.h"

namespace zelkor::kernel::similarity {

using model::KnowledgeObject;
using Mode = SimilarityFusion::Mode;

namespace {

// fill_zeros over a scope type's kept list, for a search that shows what
// it returns and has no object cache: the version rows that verify_listed
// would read one point read each are read a chunk at a time by one ordered
// reader, which walks the store forward once. A small chunk's heads come
// from the head cache, as a hit's do; a large chunk's (a filter that few
// objects pass reads hundreds of objects for a few results) are read by
// an ordered reader of their own, which costs less than as many lookups.
Result<void> fill_listed(const SearchContext& c, std::span<const KOID> koids,
                         const std::unordered_set<KOID, KoidHash>& ranked, float zero, std::vector<ScoredKO>& out) {
  struct Candidate {
    const KOID* koid;
    HeadCache::Entry head;
    bool read = false;  // its version row is among the chunk's reads
  };
  // A row without the header, or none, is judged by verify_listed itself,
  // which reads it again.
  model::RecordFields fields;  // reused from row to row
  auto judge = [&](const Candidate& cand, const std::optional<BytesView>& row) -> Result<Verdict> {
    if (row && model::has_record_header(*row)) return verify_shown(c, *row, fields);
    return c.verify_listed(*cand.koid,
                           cand.head.deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active,
                           cand.head.commit_ts);
  };
  const auto version_reads = c.kernel.store()->ordered_reads();
  constexpr size_t kCachedHeadsMost = 32;
  std::unique_ptr<storage::OrderedReads> head_reads;  // made for the first larger chunk
  Bytes head_bytes;
  std::vector<BytesView> head_keys;
  // Each chunk holds about what is still wanted at the share passed so
  // far, with a little room; the first, exactly what is wanted.
  constexpr size_t kChunkMost = 512;
  constexpr size_t kRoom = 4;
  size_t seen = 0;
  size_t passed = 0;
  std::vector<const KOID*> asked;
  std::vector<Candidate> chunk;
  // A chunk's keys side by side in one buffer, grown as the chunks grow:
  // no key costs an allocation of its own.
  Bytes version_bytes;
  std::vector<BytesView> version_keys;
  for (size_t next = 0; next < koids.size() && out.size() < c.q.k;) {
    const uint64_t wanted = c.q.k - out.size();
    const uint64_t size = seen == 0 || wanted >= kChunkMost ? wanted : wanted * (seen + 1) / (passed + 1) + kRoom;
    const size_t most = std::clamp<uint64_t>(size, 1, kChunkMost);
    if (version_bytes.size() < most * kVersionKeySize) version_bytes.resize(most * kVersionKeySize);
    asked.clear();
    while (next < koids.size() && asked.size() < most) {
      const KOID& koid = koids[next++];
      if (!ranked.empty() && ranked.contains(koid)) continue;
      asked.push_back(&koid);
    }
    if (asked.empty()) break;
    chunk.clear();
    version_keys.clear();
    auto take = [&](const KOID* koid, const HeadCache::Entry& head) {
      // verify_listed reads the head's own row when the head's version is
      // the one as of S and the object was not forgotten by then.
      const bool read = head.commit_ts <= c.stamp && !forgotten_by(head.deleted, head.commit_ts, c.stamp);
      if (read) {
        version_keys.push_back(write_version_key(version_bytes.data() + version_keys.size() * kVersionKeySize,
                                                 *koid, head.commit_ts));
      }
      chunk.push_back({.koid = koid, .head = head, .read = read});
    };
    if (asked.size() <= kCachedHeadsMost) {
      for (const KOID* koid : asked) {
        if (const auto head = ZK_TRY(c.cached_head(*koid))) take(koid, *head);
      }
    } else {
      if (!head_reads) head_reads = c.kernel.store()->ordered_reads();
      if (head_bytes.size() < asked.size() * kHeadKeySize) head_bytes.resize(asked.size() * kHeadKeySize);
      head_keys.clear();
      for (const KOID* koid : asked) {
        head_keys.push_back(write_head_key(head_bytes.data() + head_keys.size() * kHeadKeySize, *koid));
      }
      const auto heads = ZK_TRY(head_reads->get(std::span<const BytesView>(head_keys)));
      for (size_t i = 0; i < asked.size(); ++i) {
        if (!heads[i]) continue;
        const model::StoredHead head = ZK_TRY(decode_head(*heads[i]));
        take(asked[i], HeadCache::Entry{.commit_ts = head.commit_ts,
                                        .deleted = head.lifecycle == model::LifecycleState::Deleted});
      }
    }
    std::span<const std::optional<BytesView>> rows;
    if (!version_keys.empty()) rows = ZK_TRY(version_reads->get(std::span<const BytesView>(version_keys)));
    size_t at = 0;  // the next of `rows`
    for (const Candidate& cand : chunk) {
      if (out.size() >= c.q.k) break;
      ++seen;
      const std::optional<BytesView> row = cand.read ? rows[at++] : std::nullopt;
      auto v = ZK_TRY(judge(cand, row));
      if (v.listed && v.valid) {
        ++passed;
        out.emplace_back(std::move(*v.ko), c.lag, zero);
      }
    }
  }
  return {};
}

}  // namespace

// Appends to `out`, up to k results in all, the candidates of the listing
// in KOID order that no half ranked (`ranked`), each scoring `zero`: the
// objects that score 0 in the full path, ranked after every positive score.
// Only as much of the listing is read as it takes to pass enough: the
// type's kept list under a scope type, else the heads a chunk at a time.
Result<void> fill_zeros(const SearchContext& c, const std::unordered_set<KOID, KoidHash>& ranked, float zero,
                        std::vector<ScoredKO>& out) {
  auto take = [&](const KOID& koid, model::LifecycleState state, uint64_t commit_ts) -> Result<void> {
    auto v = ZK_TRY(c.verify_listed(koid, state, commit_ts));
    if (v.listed && v.valid) out.emplace_back(std::move(*v.ko), c.lag, zero);
    return {};
  };
  // Room for the first zeros, so that a few of them are not moved again
  // as `out` grows; past that the growth's doubling spreads the moves.
  constexpr uint64_t kRoomFirst = 64;
  out.reserve(out.size() + static_cast<size_t>(std::min(c.q.k - std::min<uint64_t>(c.q.k, out.size()), kRoomFirst)));
  KnowledgeRepository& repo = c.kernel.repository();
  if (c.scope != nullptr && c.scope->type_name) {
    const TypeLists::List list = ZK_TRY(c.kernel.type_koids(*c.scope->type_name));
    if (c.q.shown && !repo.cache()) return fill_listed(c, *list, ranked, zero, out);
    for (const auto& koid : *list) {
      if (out.size() >= c.q.k) break;
      if (ranked.contains(koid)) continue;
      // Through the head cache, as a hit's head is read: most heads are
      // found there rather than read from the store.
      const auto head = ZK_TRY(c.cached_head(koid));
      if (!head) continue;
      ZK_CHECK(take(koid, head->deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active,
                    head->commit_ts));
    }
    return {};
  }
  // The first chunk holds what is wanted and the ranked objects it may
  // meet, when they are few (each head read costs about what a small
  // search's fixed work does), or twice what is wanted and a few more. The
  // chunks double while too few pass (a subject who reads little).
  constexpr size_t kFirstChunk = 32;
  const size_t most = std::max<size_t>(c.kernel.tuning().fill_chunk_most.load(std::memory_order_relaxed), 1);
  const uint64_t wanted = c.q.k - std::min<uint64_t>(c.q.k, out.size());
  const size_t first = std::clamp<uint64_t>(wanted, 1, most);
  size_t chunk = std::min(first + std::min(ranked.size(), first + kFirstChunk), most);
  KOID from;  // all zero: the first KOID there can be
  while (out.size() < c.q.k) {
    const auto heads = ZK_TRY(repo.scan_heads_from(from, chunk));
    for (const auto& h : heads) {
      if (out.size() >= c.q.k) break;
      if (!ranked.contains(h.koid)) ZK_CHECK(take(h.koid, h.head.lifecycle, h.head.commit_ts));
    }
    if (heads.size() < chunk) break;
    // On from the KOID after the last one read.
    auto after = koid_after(heads.back().koid);
    if (!after) break;  // the last KOID there can be
    from = *after;
    chunk = std::min(chunk * 2, most);
  }
  return {};
}


}  // namespace zelkor::kernel::similarity
