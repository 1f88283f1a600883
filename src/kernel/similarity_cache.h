#pragma once
// What a similarity search learns of the objects an index names, kept in
// memory for the next: each object's head (current version stamp, whether
// it is deleted) and the access fields of that version (type name, tenant,
// owner, access list). Reciprocal-rank positions count only the objects the
// search lists, so a fused search decides for every hit it passes in one
// ranking, often most of the store, whether the subject may read it; with
// this cache that decision reads nothing from the store.
//
// Filled by the searches themselves, never at open: object by object, or,
// by the first search that misses many, in one ordered pass over the
// store's heads and their versions. A commit drops its object's entry
// before its batch reaches the store and again once it is written; in
// between no head of the entry's shard is kept, and an entry read from the
// store is kept only when no commit dropped an entry of its shard since the
// read began (the epoch). So an entry never shows a head older than the
// store's, not even while a commit is between its write and its return.
// A version's access fields never change (a version is written
// once, under a stamp no other version of its object gets), so they are
// attached to the head's stamp without a guard. Bounded: a full shard is
// emptied; a full table of access fields empties everything.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/koid.h"
#include "model/object.h"

namespace zelkor::kernel {

class Kernel;

// KOIDs are a clock and random bytes: two words mixed hash them faster than
// the string hash of their bytes.
struct KoidHash {
  size_t operator()(const model::KOID& k) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 8, 8);
    const uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// Which entries of a vector index a fused search lists for one subject,
// from one pass over them, so that counting positions among the listed
// entries asks one table per entry instead of the head cache and the
// subject's access decisions. Holds the fewer of the listed and the
// unlisted KOIDs, in one array (open addressing, the all-zero KOID marking
// a free slot), with a bit per hash beside it, small enough to stay in the
// processor's cache, that turns most KOIDs not held away without a probe.
// Asked only of the index's entries: any other KOID reads as the kind not
// held.
class EntryListing {
 public:
  EntryListing(std::span<const model::KOID> listed, std::span<const model::KOID> unlisted);
  // Every entry listed: a listing to carry past commits (set).
  static EntryListing every_entry();
  // A listing that holds `held`: the listed entries when `listed`, else
  // the unlisted ones.
  static EntryListing holding(std::span<const model::KOID> held, bool listed);
  bool listed(const model::KOID& koid) const { return holds(koid) == holds_listed_; }
  // Whether `koid` is listed from now on (a listing carried past the
  // commits that wrote it).
  void set(const model::KOID& koid, bool listed);

 private:
  EntryListing(bool holds_listed, std::span<const model::KOID> held);
  bool holds(const model::KOID& koid) const;
  void hold(const model::KOID& koid);
  void drop(const model::KOID& koid);
  std::vector<model::KOID> slots_;
  std::vector<uint64_t> marks_;
  size_t size_ = 0;  // slots taken
  bool holds_listed_ = false;
  bool zero_held_ = false;  // the all-zero KOID, which cannot take a slot
};

class HeadCache {
 public:
  // The access fields of one version. Equal fields share one id, so a
  // search decides access once per distinct fields, not once per object.
  struct Fields {
    std::string type_name;
    std::optional<std::string> tenant;
    std::string owner;
    std::vector<model::AclEntry> acl;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  // Ids start at 1 and are never handed out twice.
  static constexpr uint32_t kNoFields = 0;

  struct Entry {
    uint64_t commit_ts = 0;  // the head's version stamp
    bool deleted = false;
    uint32_t fields = kNoFields;  // that version's access fields, when known
  };

  std::optional<Entry> find(const model::KOID& koid) const;

  // Read before the head row a `put_head` stores.
  uint64_t epoch(const model::KOID& koid) const;
  // Keeps a head read from the store unless a commit dropped an entry of
  // the KOID's shard since `seen_epoch`.
  void put_head(const model::KOID& koid, uint64_t commit_ts, bool deleted, uint64_t seen_epoch);
  // Attaches the access fields of version `commit_ts` to the entry, when it
  // still holds that version.
  void put_fields(const model::KOID& koid, uint64_t commit_ts, uint32_t fields);
  // Called before a batch writing the object's head goes to the store: its
  // entry goes, and no head of its shard is kept until `committed`, as a
  // head read meanwhile may be the one the batch replaces.
  void committing(const model::KOID& koid);
  // Called once that batch was written (or failed).
  void committed(const model::KOID& koid);

  // The id of these fields, made when new; kNoFields once ids ran out.
  uint32_t intern(Fields fields);
  // None once the table was emptied since the id was handed out.
  std::shared_ptr<const Fields> fields(uint32_t id) const;

  size_t size() const;

  // Fills the cache from the kernel's store in one ordered pass: every head
  // row in key order, then the versions they name, read in ascending key
  // order a chunk at a time, for their access fields. Guarded as a search's
  // reads are (the shards' epochs are read before the heads). Stops once
  // the cache is near its bound. Rows it cannot read are left out: a search
  // reads them itself and meets the error there. Returns the heads stored;
  // below SearchTuning::head_fill_after_misses, the next claim_fill succeeds again.
  size_t fill(const Kernel& kernel);
  // Whether a fill may start now: true for the first caller, and again
  // after a fill that stored fewer heads than a search misses before it
  // fills (SearchTuning::head_fill_after_misses).
  bool claim_fill() { return !fill_claimed_.exchange(true, std::memory_order_acq_rel); }

  static constexpr size_t kShards = 16;
  static constexpr size_t kShardCapacity = (size_t{1} << 20) / kShards;
  static constexpr size_t kFieldsCapacity = size_t{1} << 16;

 private:
  // One slot of a shard's table.
  struct Slot {
    model::KOID koid;
    Entry entry;
    bool used = false;
  };
  // Entries in one array, found by linear probing from the KOID's hash (a
  // search looks up most of the store: a node per entry would cost a cache
  // miss more per lookup). At most half full; a removal shifts back the
  // entries after it that it would otherwise cut off.
  struct Table {
    std::vector<Slot> slots;
    size_t size = 0;
    const Slot* find(const model::KOID& koid) const;
    Slot* find(const model::KOID& koid) { return const_cast<Slot*>(std::as_const(*this).find(koid)); }
    // Room for n entries without growing.
    void reserve(size_t n);
    // False when the KOID is held already.
    bool insert(const model::KOID& koid, const Entry& entry);
    void erase(const model::KOID& koid);
    void clear() {
      slots.clear();
      size = 0;
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    uint64_t epoch = 0;    // GUARDED_BY(mu)
    uint32_t writing = 0;  // GUARDED_BY(mu): commits between committing and committed
    Table map;             // GUARDED_BY(mu)
  };
  struct FieldsHash {
    size_t operator()(const Fields& f) const noexcept;
  };

  // The top bits choose the shard, the low bits the slot.
  static size_t shard_of(const model::KOID& koid) { return KoidHash{}(koid) >> 60 & (kShards - 1); }
  Shard& shard(const model::KOID& koid) const { return shards_[shard_of(koid)]; }
  // Stores an entry read from the store unless a commit dropped an entry of
  // the shard since `seen_epoch` or is writing to it; true when it was new.
  bool put(Shard& s, const model::KOID& koid, const Entry& entry, uint64_t seen_epoch);
  void clear_all();  // REQUIRES: fields_mu_ held exclusively

  mutable std::array<Shard, kShards> shards_;
  mutable std::shared_mutex fields_mu_;
  uint32_t next_id_ = 1;                                                    // GUARDED_BY(fields_mu_)
  std::unordered_map<Fields, uint32_t, FieldsHash> ids_;                     // GUARDED_BY(fields_mu_)
  std::unordered_map<uint32_t, std::shared_ptr<const Fields>> by_id_;        // GUARDED_BY(fields_mu_)
  std::atomic<bool> fill_claimed_{false};
};

}  // namespace zelkor::kernel
