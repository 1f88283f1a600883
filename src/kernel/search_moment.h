#pragma once
// The moment a similarity search answers for, in one place: the stamp S,
// the rules of access as of S, which indexes may answer as of S, and the
// lag the answer reports; beside it, what searches keep for one another
// (the coordinator slot with its caches and memos).
//
// Every answer is the answer of one state of the store. A search holds the
// maintainer's guard shared from before it fixes its stamp until it has
// read the indexes, and the maintainer changes them only under the same
// guard, alone: while the search reads, the indexes hold exactly the
// journal up to the sequence they report whole. A search given no stamp
// answers as of that sequence's commit stamp: at the journal head when the
// indexes have caught up, else at the state the lag describes, the head
// less the lag, where every object, every score and every decision of
// access is that state's. A search given a stamp is answered from the
// indexes only when they hold exactly the commits up to it; otherwise
// (they trail it, or hold a later commit) from the stored objects alone,
// as on a kernel without indexes.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "index_api/coordinator.h"
#include "index_api/index.h"
#include "kernel/auth.h"
#include "kernel/index_hold.h"
#include "kernel/read_grants.h"
#include "kernel/similarity.h"
#include "kernel/similarity_cache.h"
#include "model/error.h"
#include "model/koid.h"

namespace zelkor::kernel {

class Kernel;

// The rules of access as they stood at one stamp, for a search that
// judges every object by them. `generation` is the generation of the
// installed rules when they are those; none when they were read from the
// store as of the stamp.
struct RulesAt {
  std::shared_ptr<const AuthManager> rules;
  std::optional<uint64_t> generation;
};

// When and for whom a fused search showed what a memo keeps: at journal
// sequence `seq` (the head of the journal then), for `subject` under rules
// of access that gave it `view`. What a subject may read is all a memo
// takes from the rules, so a role or policy commit that leaves the view as
// it was leaves the memo to be carried past it as past any other commit.
struct MemoShown {
  uint64_t seq = 0;
  std::shared_ptr<const ReadView> view;  // never null
  Subject subject;
};

// Whether two views are equal: the same one, or equal by value.
inline bool same_view(const std::shared_ptr<const ReadView>& a, const std::shared_ptr<const ReadView>& b) {
  return a == b || (a && b && *a == *b);
}

// The last few entries of a memo, one per subject and read view (and
// whatever else the entry's key holds): searches of several subjects
// taking turns each find their own. At most `Most` are kept, the least
// recently used dropped first, so the memo's memory stays bounded.
// REQUIRES: the owning memo's `mu` held for every call.
template <class Entry, size_t Most>
class MemoEntries {
 public:
  static_assert(Most > 0);
  // The entry `matches` takes, made the most recently used; nullptr when
  // none does.
  template <class Match>
  Entry* find(const Match& matches) {
    auto it = std::ranges::find_if(entries_, matches);
    if (it == entries_.end()) return nullptr;
    std::rotate(entries_.begin(), it, it + 1);
    return &entries_.front();
  }
  // Keeps `entry` as the most recently used, in place of the one `matches`
  // takes, else of the least recently used once `Most` are kept.
  template <class Match>
  void keep(Entry entry, const Match& matches) {
    auto it = std::ranges::find_if(entries_, matches);
    if (it == entries_.end()) {
      if (entries_.size() == Most) entries_.pop_back();
      entries_.insert(entries_.begin(), std::move(entry));
      return;
    }
    *it = std::move(entry);
    std::rotate(entries_.begin(), it, it + 1);
  }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;  // the most recently used first
};

// A set of KOIDs carried from one state of the store to the next: an
// immutable base, shared with the states it was carried from, less the few
// taken out since and with the few put in since. Carrying it past a few
// commits costs what they wrote and the change since the base, not the
// base: the change is copied, the base never. Once the change outgrows
// delta_most (a sixteenth of the base, or 64) it is folded into a new base,
// so the copies stay a small share of the set and the folds cost, spread
// over the carries between them, as little. Immutable: copies share
// everything.
class CarriedKoids {
 public:
  CarriedKoids() = default;
  explicit CarriedKoids(std::vector<model::KOID> ascending);

  size_t size() const { return base_size() - removed().size() + added().size(); }
  bool empty() const { return size() == 0; }
  bool contains(const model::KOID& koid) const;
  // The least. REQUIRES: not empty.
  const model::KOID& front() const { return *begin(); }

  // These with `leaving` (ascending, each held) taken out, then `joining`
  // (ascending, none held once `leaving` is out) put in.
  CarriedKoids carried(std::span<const model::KOID> leaving, std::span<const model::KOID> joining) const;

  // How far the change since the base may grow before a carry folds it in.
  static size_t delta_most(size_t base_size) { return std::max<size_t>(kDeltaLeast, base_size / 16); }
  static constexpr size_t kDeltaLeast = 64;
  // The KOIDs put in or taken out since the base was made.
  size_t delta_size() const { return removed().size() + added().size(); }
  // Whether both share one base: neither was folded since the other was
  // carried from it.
  bool shares_base(const CarriedKoids& o) const { return base_ == o.base_; }

  // Ascending, each once.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = model::KOID;
    using difference_type = std::ptrdiff_t;
    using pointer = const model::KOID*;
    using reference = const model::KOID&;
    Iterator() = default;
    const model::KOID& operator*() const { return from_base() ? *base_ : *added_; }
    const model::KOID* operator->() const { return &**this; }
    Iterator& operator++() {
      if (from_base()) {
        ++base_;
        skip_removed();
      } else {
        ++added_;
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.base_ == b.base_ && a.added_ == b.added_; }

   private:
    friend class CarriedKoids;
    using Ptr = const model::KOID*;
    Iterator(Ptr base, Ptr base_end, Ptr removed, Ptr removed_end, Ptr added, Ptr added_end)
        : base_(base), base_end_(base_end), removed_(removed), removed_end_(removed_end), added_(added),
          added_end_(added_end) {
      skip_removed();
    }
    // The base's next is before the next added (no KOID is in both).
    bool from_base() const { return base_ != base_end_ && (added_ == added_end_ || *base_ < *added_); }
    // Every removed KOID is in the base: both walk it in order.
    void skip_removed() {
      while (base_ != base_end_ && removed_ != removed_end_ && *base_ == *removed_) {
        ++base_;
        ++removed_;
      }
    }
    Ptr base_ = nullptr, base_end_ = nullptr;
    Ptr removed_ = nullptr, removed_end_ = nullptr;
    Ptr added_ = nullptr, added_end_ = nullptr;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  struct Delta {
    std::vector<model::KOID> removed;  // ascending, each in the base
    std::vector<model::KOID> added;    // ascending, none in the base
  };
  CarriedKoids(std::shared_ptr<const std::vector<model::KOID>> base, std::shared_ptr<const Delta> delta)
      : base_(std::move(base)), delta_(std::move(delta)) {}
  size_t base_size() const { return base_ ? base_->size() : 0; }
  using Koids = std::span<const model::KOID>;
  Koids base() const { return base_ ? Koids(*base_) : Koids(); }
  Koids removed() const { return delta_ ? Koids(delta_->removed) : Koids(); }
  Koids added() const { return delta_ ? Koids(delta_->added) : Koids(); }

  std::shared_ptr<const std::vector<model::KOID>> base_;  // ascending; null: empty
  std::shared_ptr<const Delta> delta_;                    // null: none since the base
};

// Which entries of a vector index a subject lists, carried from state to
// state as the objects are: a listing made at one state, and the KOIDs
// whose answer differs from it since (ascending; in a listing of their own
// for the lookup). Carrying it costs the KOIDs written and those flipped
// before, not the listing.
class CarriedListing {
 public:
  explicit CarriedListing(std::shared_ptr<const EntryListing> made) : made_(std::move(made)) {}
  bool listed(const model::KOID& koid) const {
    const bool made = made_->listed(koid);
    return flipped_ && flipped_->listed(koid) ? !made : made;
  }
  // These with each of `written` (ascending) listed as `listed_now` says at
  // the same place; the others as they were.
  CarriedListing carried(std::span<const model::KOID> written, const std::vector<bool>& listed_now) const;
  size_t flipped() const { return flips_ ? flips_->size() : 0; }

 private:
  std::shared_ptr<const EntryListing> made_;  // never null
  std::shared_ptr<const std::vector<model::KOID>> flips_;
  std::shared_ptr<const EntryListing> flipped_;  // lists exactly flips_; null with none
};

// What a fused search showed of the vector index, kept for the next search
// of the same subject and view at the same sequence: as `shown`, whether
// the search with no scope lists every entry of `index` (embeddings of
// `model`), or which entries it lists.
struct ListedShown {
  MemoShown shown;
  std::optional<std::string> model;
  std::weak_ptr<const index::VectorIndex> index;
  bool every = false;
  // When not every entry is listed: which are (none when not shown).
  std::shared_ptr<const CarriedListing> listing;
};
// A listing may hold a KOID for every other entry of the index: few are kept.
struct ListedMemo {
  std::mutex mu;
  MemoEntries<ListedShown, 4> entries;  // GUARDED_BY(mu)
};

// What a fused search showed of the store, kept for the next search of
// the same subject and view at the same sequence: as `shown` (`seq` its
// stamp's), the live objects (catalog objects aside) that the search with
// no scope does not list, ascending, when `whole`; none when they are more
// than a search keeps. At another sequence it is found anew from that
// sequence's objects (MomentObjects), which every subject shares.
struct UnlistedShown {
  MemoShown shown;
  std::vector<model::KOID> unlisted;
  bool whole = true;
};
struct UnlistedMemo {
  std::mutex mu;
  MemoEntries<UnlistedShown, 8> entries;  // GUARDED_BY(mu)
};

// The live objects of one journal sequence's state that an index may hold
// (catalog objects aside), grouped by the access fields of their version
// then. They are the same for every subject, so they are kept once per
// sequence; what one subject may not read among them is a filter over the
// groups, one access decision per group (the memos above keep its result
// per subject). Made by a pass over the heads, or from another sequence's
// through the objects the commits between wrote. Immutable once made, but
// for the listings kept beside it.
struct MomentObjects {
  struct Group {
    uint32_t fields = HeadCache::kNoFields;  // kNoFields: not known; each object is judged alone
    // The fields themselves, held so that the group is decided though the
    // cache's table of fields was emptied since (null with kNoFields).
    std::shared_ptr<const HeadCache::Fields> of;
    CarriedKoids koids;  // never empty
  };
  uint64_t seq = 0;
  std::vector<Group> groups;  // by fields, ascending
  size_t size = 0;            // objects in all groups
  // Which index entries are listed for subjects refused exactly these
  // groups (fields ascending): shared by all of them. A few are kept, and
  // carried with the objects to the next sequence.
  struct Listing {
    std::vector<uint32_t> refused;
    std::shared_ptr<const CarriedListing> listing;
  };
  mutable std::mutex mu;
  mutable std::vector<Listing> listings;  // GUARDED_BY(mu), the most recent last
  // Every object of every group, made once it is asked for.
  mutable std::shared_ptr<const std::unordered_set<model::KOID, KoidHash>> all;  // GUARDED_BY(mu)
};
struct ObjectsMemo {
  std::mutex mu;
  // Of the highest sequence made: searches beside a writer move forward.
  std::shared_ptr<const MomentObjects> latest;  // GUARDED_BY(mu)
};

// The read views of the last few subjects under the installed rules, all
// of one generation: drawn once, not by every search.
struct ReadViews {
  struct Drawn {
    Subject subject;
    std::shared_ptr<const ReadView> view;
  };
  std::mutex mu;
  uint64_t generation = 0;      // GUARDED_BY(mu): of the rules the views were drawn from
  MemoEntries<Drawn, 64> drawn;     // GUARDED_BY(mu)
};

// The index coordinator slot: similarity search holds the read lock
// throughout; attaching the indexes replaces the coordinator under the
// write lock. Beside it, what searches keep for the next.
struct CoordinatorSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<index::IndexCoordinator> coordinator;  // GUARDED_BY(mu)
  HeadCache heads;  // locks itself
  ListedMemo listed;
  UnlistedMemo unlisted;
  ObjectsMemo objects;
  ReadViews views;
  ReadGrants grants;  // locks itself
  // The commit stamp of the last journal sequence a search's moment looked
  // up: the indexes stay at one sequence between writes, so most searches
  // find theirs here rather than in the journal. A sequence's stamp never
  // changes.
  struct {
    std::mutex mu;
    uint64_t seq = 0;  // GUARDED_BY(mu); 0: none yet
    uint64_t ts = 0;   // GUARDED_BY(mu)
  } last_commit;
};

// What `rules` let `subject` read: for the installed rules, kept from an
// earlier search of the subject under the same generation where there was
// one; for rules read from the store as of a stamp, drawn afresh.
std::shared_ptr<const ReadView> read_view(const Kernel& kernel, const RulesAt& rules, const Subject& subject);

// The journal sequence as of `stamp`: that of the last commit stamped at
// or before it (0 before the first). Reads a few journal events, however
// old the stamp.
model::Result<uint64_t> seq_at(const Kernel& kernel, uint64_t stamp);
// The same, walked back from the head one event at a time: the reference
// for seq_at (tests), and its way when the journal has a gap.
model::Result<uint64_t> seq_at_walking_back(const Kernel& kernel, uint64_t stamp);

// The most commits whose objects a search reads apart rather than afresh:
// what one search showed is carried to the next across at most this many
// (which objects a subject may read, which index entries it lists), and a
// statement scores at most this many commits' objects beside an index that
// trails them. Past them, reading everything afresh costs no more.
inline constexpr uint64_t kCarriedCommitsMost = 4096;

// The objects the commits between journal sequences `a` and `b` (after the
// lower, up to the higher) wrote, ascending, each once: the only ones
// whose state may differ between the two sequences. Reads the events after
// the lower.
model::Result<std::vector<model::KOID>> written_between(const Kernel& kernel, uint64_t a, uint64_t b);

// One search's moment. Holds the maintainer (so that it outlives the use of
// its indexes) and its guard, shared, until it goes: the search reads the
// indexes while it lives. Move-only.
class SearchMoment {
 public:
  // The moment of `q` with maintainer `m` (null: none attached). Takes the
  // guard of m's indexes, then the stamp (the query's, held to the
  // snapshot; else the commit stamp of the sequence the indexes hold whole;
  // else, for indexes that cannot tell, the snapshot), then, with the
  // tests' hook run between, the rules of access as of it and m's lag.
  // Errors of the journal, the rules and the lag are returned.
  // REQUIRES: the caller holds no guard of m's (it is not recursive).
  static model::Result<SearchMoment> take(const Kernel& kernel, const SimilarityQuery& q,
                                          std::shared_ptr<index::IndexMaintainerApi> m);

  uint64_t stamp() const { return hold_.stamp(); }
  const RulesAt& rules() const { return rules_; }
  // Journal sequences the maintainer trailed the head when the search
  // began; 0 when no index answers.
  uint64_t lag() const { return lag_; }
  // The maintainer whose indexes answer as of the stamp: none without one,
  // and none when the search's own stamp lies before a commit they hold.
  index::IndexMaintainerApi* indexes() const { return answering_ ? maintainer_.get() : nullptr; }
  // The journal sequence whose state the indexes hold and the answer
  // shows, when the indexes answer and report it: the stamp is then at or
  // after its commit and before the next.
  std::optional<uint64_t> seq() const { return answering_ ? seq_ : std::nullopt; }

 private:
  SearchMoment() = default;

  std::shared_ptr<index::IndexMaintainerApi> maintainer_;
  IndexHold hold_;  // released before maintainer_ goes
  RulesAt rules_;
  uint64_t lag_ = 0;
  bool answering_ = false;
  std::optional<uint64_t> seq_;
};

}  // namespace zelkor::kernel
