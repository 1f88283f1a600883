// What fused searches keep for one another, of the objects that a search
// with no scope may find: the objects of a sequence's state grouped by
// their access fields, kept once for every subject and carried from one
// sequence to the next through the objects the commits between wrote (the
// one rule by which anything a search showed is carried); and, per subject,
// the filter over those groups: which objects it may not read, which index
// entries it lists (kept once for the subjects refused the same groups, and
// carried with the objects).

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/similarity_fast.h"
#include "model/codec.h"

namespace zelkor::kernel::similarity {

namespace {

using Fields = HeadCache::Fields;

// The most listings one sequence's objects keep, one per set of refused
// groups.
constexpr size_t kListingsKept = 8;

Fields fields_of(const model::KnowledgeObject& ko) {
  return Fields{.type_name = ko.metadata.type_name,
                .tenant = ko.metadata.tenant,
                .owner = ko.security.owner,
                .acl = ko.security.acl};
}

// The group of the object with head `head` in the state the search's stamp
// shows: the id of its version's access fields then (kNoFields when the
// cache can give none); none when it is not live then or of a type no
// index holds.
Result<std::optional<uint32_t>> group_of(const SearchContext& c, const KOID& koid, const HeadCache::Entry& head) {
  using Group = std::optional<uint32_t>;
  if (forgotten_by(head.deleted, head.commit_ts, c.stamp)) return Group();
  HeadCache& heads = c.kernel.coordinator_slot().heads;
  auto in_index = [](const Fields& f, uint32_t id) { return in_type_index(f.type_name) ? Group(id) : Group(); };
  if (!head.deleted && head.commit_ts <= c.stamp) {
    // The head's version is the one as of the stamp: its fields are the
    // cache's, else read from its record once and kept there.
    uint32_t id = head.fields;
    if (id == HeadCache::kNoFields) {
      if (auto e = heads.find(koid); e && e->commit_ts == head.commit_ts) id = e->fields;
    }
    if (id != HeadCache::kNoFields) {
      if (auto f = heads.fields(id)) return in_index(*f, id);
    }
    const auto value = ZK_TRY(c.kernel.store()->get(version_key(koid, head.commit_ts)));
    if (value) {
      Fields f;
      if (model::has_record_header(*value)) {
        auto rec = ZK_TRY(index::read_scoring_record(koid, *value, {}, false));
        f = Fields{.type_name = std::move(rec.type_name),
                   .tenant = std::move(rec.tenant),
                   .owner = std::move(rec.owner),
                   .acl = std::move(rec.acl)};
      } else {
        const auto ko = ZK_TRY(model::decode_ko_stored(*value));
        if (!live(ko)) return Group();
        f = fields_of(ko);
      }
      if (!in_type_index(f.type_name)) return Group();
      id = heads.intern(std::move(f));
      if (id != HeadCache::kNoFields) heads.put_fields(koid, head.commit_ts, id);
      return Group(id);
    }
  }
  // Written or forgotten after the stamp: the version as of it.
  const auto at = ZK_TRY(c.kernel.repository().get_version_at(koid, c.stamp));
  if (!at || !live(at->object) || !in_type_index(at->object.metadata.type_name)) return Group();
  return Group(heads.intern(fields_of(at->object)));
}

// The fields of id `fields` while the cache still names them; null once
// its table was emptied, and for kNoFields.
std::shared_ptr<const Fields> fields_held(const SearchContext& c, uint32_t fields) {
  if (fields == HeadCache::kNoFields) return nullptr;
  return c.kernel.coordinator_slot().heads.fields(fields);
}

// Every live object as of the stamp, from one pass over the heads.
Result<std::shared_ptr<MomentObjects>> objects_by_pass(const SearchContext& c, uint64_t seq) {
  KnowledgeRepository& repo = c.kernel.repository();
  std::map<uint32_t, std::vector<KOID>> groups;
  constexpr size_t kChunk = 4096;
  std::optional<KOID> from = KOID{};
  while (from) {
    const auto heads = ZK_TRY(repo.scan_heads_from(*from, kChunk));
    for (const auto& h : heads) {
      const HeadCache::Entry head{.commit_ts = h.head.commit_ts,
                                  .deleted = h.head.lifecycle == model::LifecycleState::Deleted};
      if (auto id = ZK_TRY(group_of(c, h.koid, head))) groups[*id].push_back(h.koid);
    }
    from = heads.size() < kChunk ? std::nullopt : koid_after(heads.back().koid);
  }
  auto out = std::make_shared<MomentObjects>();
  out->seq = seq;
  for (auto& [fields, koids] : groups) {
    out->size += koids.size();
    out->groups.push_back({fields, fields_held(c, fields), CarriedKoids(std::move(koids))});
  }
  return out;
}

// The listings `from` keeps, carried to `to` through the objects written
// between, `placed` in their groups of `to` (none: no object of it). Each
// is then of the subjects refused the groups of its own that `to` still
// has: every object it did not write is in the same group in both. A
// listing whose flips pass their share of the objects is left to be made
// anew; all are when an object written has fields the cache could not
// name, as a subject's listing then judges that object alone.
void carry_listings(const MomentObjects& from, MomentObjects& to, std::span<const KOID> written,
                    std::span<const std::optional<uint32_t>> placed) {
  if (std::ranges::find(placed, std::optional(HeadCache::kNoFields)) != placed.end()) return;
  std::vector<MomentObjects::Listing> listings;
  {
    std::lock_guard lock(from.mu);
    listings = from.listings;
  }
  std::vector<uint32_t> kept;  // ascending, as the groups
  for (const MomentObjects::Group& g : to.groups) kept.push_back(g.fields);
  std::vector<bool> listed_now(written.size());
  for (const MomentObjects::Listing& l : listings) {
    std::vector<uint32_t> refused;
    std::ranges::set_intersection(l.refused, kept, std::back_inserter(refused));
    for (size_t i = 0; i < written.size(); ++i) {
      // One that is no object of `to` is no entry of an index that holds
      // it whole: it keeps the answer it had.
      listed_now[i] = placed[i] ? !std::ranges::binary_search(refused, *placed[i]) : l.listing->listed(written[i]);
    }
    CarriedListing next = l.listing->carried(written, listed_now);
    if (next.flipped() > CarriedKoids::delta_most(to.size)) continue;
    if (std::ranges::any_of(to.listings, [&](const MomentObjects::Listing& t) { return t.refused == refused; })) {
      continue;
    }
    to.listings.push_back({std::move(refused), std::make_shared<const CarriedListing>(std::move(next))});
  }
}

// `from` carried to sequence `seq`, either way: the objects the commits
// between the two wrote are the only ones whose state may differ, and each
// is placed again as of the search's stamp. A group takes out those it held
// and puts in those it gets, which costs what was written and the group's
// change since its base, not the group (CarriedKoids); one they leave
// untouched is shared with `from`.
Result<std::shared_ptr<MomentObjects>> objects_carried(const SearchContext& c, const MomentObjects& from,
                                                       uint64_t seq) {
  const std::vector<KOID> written = ZK_TRY(written_between(c.kernel, from.seq, seq));
  std::vector<std::optional<uint32_t>> placed(written.size());  // each one's group now
  std::map<uint32_t, std::vector<KOID>> joining;  // ascending within, as `written`
  for (size_t i = 0; i < written.size(); ++i) {
    const auto head = ZK_TRY(c.cached_head(written[i]));
    if (!head) continue;
    placed[i] = ZK_TRY(group_of(c, written[i], *head));
    if (placed[i]) joining[*placed[i]].push_back(written[i]);
  }
  auto out = std::make_shared<MomentObjects>();
  out->seq = seq;
  auto add = [&](uint32_t fields, std::shared_ptr<const Fields> of, CarriedKoids koids) {
    if (koids.empty()) return;
    out->size += koids.size();
    out->groups.push_back({fields, std::move(of), std::move(koids)});
  };
  auto joined = joining.begin();
  auto add_joining_before = [&](std::optional<uint32_t> fields) {
    for (; joined != joining.end() && (!fields || joined->first < *fields); ++joined) {
      add(joined->first, fields_held(c, joined->first), CarriedKoids(std::move(joined->second)));
    }
  };
  std::vector<KOID> leaving;
  for (const MomentObjects::Group& g : from.groups) {
    add_joining_before(g.fields);
    std::span<const KOID> join;
    if (joined != joining.end() && joined->first == g.fields) join = (joined++)->second;
    leaving.clear();
    for (const KOID& koid : written) {
      if (g.koids.contains(koid)) leaving.push_back(koid);
    }
    if (leaving.empty() && join.empty()) {
      add(g.fields, g.of, g.koids);
      continue;
    }
    CarriedKoids koids = g.koids.carried(leaving, join);
    if (!koids.shares_base(g.koids)) {
      c.kernel.search_counts().moment_groups_folded.fetch_add(1, std::memory_order_relaxed);
    }
    add(g.fields, g.of ? g.of : fields_held(c, g.fields), std::move(koids));
  }
  add_joining_before(std::nullopt);
  carry_listings(from, *out, written, placed);
  return out;
}

}  // namespace

Result<std::shared_ptr<const MomentObjects>> moment_objects(const SearchContext& c, uint64_t seq) {
  ObjectsMemo& memo = c.kernel.coordinator_slot().objects;
  std::shared_ptr<const MomentObjects> latest;
  {
    std::lock_guard lock(memo.mu);
    latest = memo.latest;
  }
  if (latest && latest->seq == seq) return latest;
  std::shared_ptr<const MomentObjects> made;
  const uint64_t apart = latest ? (latest->seq > seq ? latest->seq - seq : seq - latest->seq) : 0;
  if (latest && apart <= kCarriedCommitsMost) {
    made = ZK_TRY(objects_carried(c, *latest, seq));
    c.kernel.search_counts().moment_objects_carried.fetch_add(1, std::memory_order_relaxed);
  } else {
    made = ZK_TRY(objects_by_pass(c, seq));
    c.kernel.search_counts().moment_objects_passes.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard lock(memo.mu);
  // Those of a later sequence stay, for the searches that follow.
  if (!memo.latest || memo.latest->seq < seq) memo.latest = made;
  return made;
}

Result<Refusal> refusal(const SearchContext& c, const MomentObjects& objects) {
  Refusal r;
  for (const MomentObjects::Group& g : objects.groups) {
    std::optional<bool> yes;
    if (g.of) {
      // As SearchContext::decided with no scope, from the fields held.
      if (auto it = c.decisions.find(g.fields); it != c.decisions.end()) {
        yes = it->second;
      } else {
        yes = ZK_TRY(c.readable_fields(g.koids.front(), g.of->tenant, g.of->owner, g.of->acl, g.of->type_name));
        c.decisions.emplace(g.fields, *yes);
      }
    }
    if (yes) {
      if (!*yes) {
        r.groups.push_back(g.fields);
        r.count += g.koids.size();
      }
      continue;
    }
    // Fields the cache could not name (its ids ran out): each object is
    // judged as a hit is.
    for (const KOID& koid : g.koids) {
      if (!ZK_TRY(c.listed(koid))) r.alone.push_back(koid);
    }
  }
  std::ranges::sort(r.alone);
  r.count += r.alone.size();
  return r;
}

Result<void> judge_strays(const SearchContext& c, const MomentObjects& objects, std::span<const KOID> entries,
                          Refusal& r) {
  std::shared_ptr<const std::unordered_set<KOID, KoidHash>> all;
  {
    std::lock_guard lock(objects.mu);
    all = objects.all;
  }
  if (!all) {
    auto made = std::make_shared<std::unordered_set<KOID, KoidHash>>();
    made->reserve(objects.size);
    for (const MomentObjects::Group& g : objects.groups) made->insert(g.koids.begin(), g.koids.end());
    all = made;
    std::lock_guard lock(objects.mu);
    objects.all = all;
  }
  for (const KOID& koid : entries) {
    if (all->contains(koid)) continue;
    (ZK_TRY(c.listed(koid)) ? r.strays_listed : r.strays_refused).push_back(koid);
  }
  return {};
}

std::shared_ptr<const CarriedListing> entry_listing(const SearchContext& c, const MomentObjects& objects,
                                                    const Refusal& r) {
  const bool shareable = r.alone.empty() && r.strays_listed.empty() && r.strays_refused.empty();
  if (shareable) {
    std::lock_guard lock(objects.mu);
    for (const auto& l : objects.listings) {
      if (l.refused == r.groups) return l.listing;
    }
  }
  // Made of the objects rather than of the index's entries: every entry is
  // one of them, and the listing is asked only of entries. Holds the fewer.
  const bool hold_listed = objects.size - r.count < r.count;
  std::vector<KOID> held;
  held.reserve(hold_listed ? objects.size - r.count : r.count);
  for (const MomentObjects::Group& g : objects.groups) {
    const bool whole = std::ranges::binary_search(r.groups, g.fields);
    if (r.alone.empty()) {
      if (whole != hold_listed) held.insert(held.end(), g.koids.begin(), g.koids.end());
      continue;
    }
    for (const KOID& koid : g.koids) {
      const bool refused = whole || std::ranges::binary_search(r.alone, koid);
      if (refused != hold_listed) held.push_back(koid);
    }
  }
  const auto& strays = hold_listed ? r.strays_listed : r.strays_refused;
  held.insert(held.end(), strays.begin(), strays.end());
  auto made = std::make_shared<const EntryListing>(EntryListing::holding(held, hold_listed));
  auto listing = std::make_shared<const CarriedListing>(std::move(made));
  c.kernel.search_counts().moment_listings_made.fetch_add(1, std::memory_order_relaxed);
  if (shareable) {
    std::lock_guard lock(objects.mu);
    if (objects.listings.size() == kListingsKept) objects.listings.erase(objects.listings.begin());
    objects.listings.push_back({r.groups, listing});
  }
  return listing;
}

// Two parts, both judged as of the stamp: the live objects (catalog
// objects aside: they are in no index) the subject may not read, from the
// objects of the stamp's sequence, which every subject shares; and none
// for commits the indexes do not hold yet, as the indexes answer only as
// of a sequence they hold whole. Commits after the stamp, which a search
// beside a writer meets, change nothing. Each subject with each read view
// keeps its answer for the searches of the same sequence.
Result<std::optional<std::vector<KOID>>> unlisted_objects(const SearchContext& c) {
  using Unlisted = std::optional<std::vector<KOID>>;
  constexpr size_t kUnlistedMost = 64;
  if (!c.countable) return Unlisted();
  const uint64_t seq = *c.state_seq;
  const Subject& subject = c.q.context.subject;
  const std::shared_ptr<const ReadView> view = read_view(c.kernel, c.rules, subject);
  UnlistedMemo& memo = c.kernel.coordinator_slot().unlisted;
  MemoFit fit;
  bool carried = false;
  // Each subject with each read view has an entry of its own.
  const auto mine = [&](const UnlistedShown& e) { return same_view(e.shown.view, view) && e.shown.subject == subject; };
  {
    std::lock_guard lock(memo.mu);
    if (const UnlistedShown* e = memo.entries.find(mine)) {
      c.kernel.search_counts().unlisted_memo_hits.fetch_add(1, std::memory_order_relaxed);
      fit = memo_fit(e->shown, view, subject, seq);
      if (fit.same) return e->whole ? Unlisted(e->unlisted) : Unlisted();
      carried = fit.carried;
    }
  }
  const auto objects = ZK_TRY(moment_objects(c, seq));
  const Refusal r = ZK_TRY(refusal(c, *objects));
  if (carried) c.kernel.search_counts().unlisted_carried.fetch_add(1, std::memory_order_relaxed);
  UnlistedShown out{.shown = MemoShown{.seq = seq, .view = view, .subject = subject}, .unlisted = {}, .whole = true};
  if (r.count > kUnlistedMost) {
    out.whole = false;
  } else {
    out.unlisted = r.alone;
    for (const MomentObjects::Group& g : objects->groups) {
      if (std::ranges::binary_search(r.groups, g.fields)) {
        out.unlisted.insert(out.unlisted.end(), g.koids.begin(), g.koids.end());
      }
    }
    std::ranges::sort(out.unlisted);
  }
  Unlisted answer;
  if (out.whole) answer = out.unlisted;
  if (!fit.keep) {
    std::lock_guard lock(memo.mu);
    memo.entries.keep(std::move(out), mine);
  }
  return answer;
}

}  // namespace zelkor::kernel::similarity
