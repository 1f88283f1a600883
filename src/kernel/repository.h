#pragma once
// KnowledgeRepository: the one place that knows how the kernel's state lies
// in the key-value store. It builds every row key, encodes and decodes the
// fixed-layout row values, reads rows back and stages rows into a caller's
// WriteBatch. It holds nothing but the shared store handle and no lock:
// readers rely on the store's own thread safety; writers only touch the
// caller's batch, and the caller commits it as one unit.
//
// Rows (integers unsigned big-endian, KOIDs as their 16 raw bytes, names as
// raw UTF-8 without length or terminator; n = the name's byte length):
//
//   head         "head/" KOID                          21     version u64 | commit stamp u64 | lifecycle u8
//   version      "ko/" KOID stamp u64                  27     "ZLW1" 00 00 00 01 + object record
//   journal      "meta/journal"                        12     seq u64 | chain hash 32 | commit stamp u64
//   event        "ke/" seq u64                         11     event record
//   type index   "type/" name "/" KOID                 n + 22 empty
//   outbound     "relo/" source "/" type "/" target    n + 39 empty
//   inbound      "reli/" target "/" type "/" source    n + 39 empty
//   idempotency  "idem/" key                           n + 5  KOID | version u64 | commit stamp u64
//   subscription "sub/" name                           n + 4  subscription record
//   schema       "sys/schema/" type name               n + 11 schema record (written by nothing)
//   type marker  "meta/type_index"                     15     empty
//   job          "job/" opaque key                     n + 4  job record
//   open state   "meta/open_state"                     15     journal seq u64 | u8 1 + largest head KOID, or u8 0 |
//                                                             KOID × n (roles, policies, catalog entries)
//
// Readers return STORE errors of the store unchanged and CODEC errors for
// rows that do not decode; a missing row is not an error. A list operation
// returns every row of its range or the first error, never part of a list.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "kernel/subscription_record.h"
#include "kernel/object_cache.h"
#include "model/error.h"
#include "model/event.h"
#include "model/koid.h"
#include "model/object.h"
#include "model/schema.h"
#include "storage/engine.h"

namespace zelkor::kernel {

using common::Bytes;
using common::BytesView;
using model::Hash256;
using model::KOID;
using model::Result;

// ---- Key layout -----------------------------------------------------------

inline constexpr std::string_view kHeadPrefix = "head/";
inline constexpr std::string_view kVersionPrefix = "ko/";
inline constexpr std::string_view kJournalKey = "meta/journal";
inline constexpr std::string_view kEventPrefix = "ke/";
inline constexpr std::string_view kTypePrefix = "type/";
inline constexpr std::string_view kRelOutPrefix = "relo/";
inline constexpr std::string_view kRelInPrefix = "reli/";
inline constexpr std::string_view kIdemPrefix = "idem/";
inline constexpr std::string_view kSubscriptionPrefix = "sub/";
inline constexpr std::string_view kSchemaPrefix = "sys/schema/";
inline constexpr std::string_view kTypeIndexMarkerKey = "meta/type_index";
inline constexpr std::string_view kJobPrefix = "job/";
// Written by a clean close: what open would otherwise find by reading
// every head (see `OpenState`).
inline constexpr std::string_view kOpenStateKey = "meta/open_state";

inline constexpr size_t kHeadKeySize = 21;
inline constexpr size_t kVersionKeySize = 27;
inline constexpr size_t kEventKeySize = 11;
inline constexpr size_t kHeadValueSize = 17;
inline constexpr size_t kJournalValueSize = 48;
inline constexpr size_t kIdemValueSize = 32;

// Objects whose type name begins with these bytes are catalog entries and
// have no type-index rows.
inline constexpr std::string_view kCatalogTypePrefix = "zelkor:catalog";

// Every key is built in one allocation of its exact length.
Bytes head_key(const KOID& koid);
Bytes version_prefix(const KOID& koid);  // "ko/" KOID: every version of one object
Bytes version_key(const KOID& koid, uint64_t commit_ts);
Bytes event_key(uint64_t seq);
// The same two keys written over `key`, which keeps its buffer: for a
// caller that builds one per object of a scan.
void set_head_key(Bytes& key, const KOID& koid);
void set_version_key(Bytes& key, const KOID& koid, uint64_t commit_ts);
// The same two keys written at `at`, which has room for kHeadKeySize or
// kVersionKeySize bytes, and viewed there: a scan lays a batch's keys side
// by side in one buffer instead of a string each.
// Inline: a scan writes two per object.
inline BytesView write_head_key(char* at, const KOID& koid) {
  static_assert(kHeadKeySize == kHeadPrefix.size() + KOID::kSize);
  std::memcpy(at, kHeadPrefix.data(), kHeadPrefix.size());
  std::memcpy(at + kHeadPrefix.size(), koid.bytes.data(), KOID::kSize);
  return BytesView(at, kHeadKeySize);
}
inline BytesView write_version_key(char* at, const KOID& koid, uint64_t commit_ts) {
  static_assert(kVersionKeySize == kVersionPrefix.size() + KOID::kSize + sizeof commit_ts);
  std::memcpy(at, kVersionPrefix.data(), kVersionPrefix.size());
  std::memcpy(at + kVersionPrefix.size(), koid.bytes.data(), KOID::kSize);
  // One word store of the big-endian stamp.
  if constexpr (std::endian::native == std::endian::little) commit_ts = std::byteswap(commit_ts);
  std::memcpy(at + kVersionPrefix.size() + KOID::kSize, &commit_ts, sizeof commit_ts);
  return BytesView(at, kVersionKeySize);
}
Bytes type_prefix(std::string_view type_name);  // "type/" name "/"
Bytes type_key(std::string_view type_name, const KOID& koid);
Bytes rel_out_key(const KOID& source, std::string_view rel_type, const KOID& target);
Bytes rel_in_key(const KOID& target, std::string_view rel_type, const KOID& source);
Bytes idem_key(BytesView key);
Bytes subscription_key(std::string_view name);
Bytes schema_key(std::string_view type_name);

// Whether an object of this type gets a type-index row.
inline bool in_type_index(std::string_view type_name) { return !type_name.starts_with(kCatalogTypePrefix); }

// ---- Fixed row values -----------------------------------------------------

struct JournalHead {
  uint64_t seq = 0;
  Hash256 chain_hash{};
  uint64_t commit_ts = 0;
  friend bool operator==(const JournalHead&, const JournalHead&) = default;
};

// What open finds by reading every head, as it stood at journal sequence
// `seq`: the greatest KOID that has a head row, and the live objects whose
// current version is a role, a policy or a catalog entry (the objects open
// reads whole), in KOID byte order.
struct OpenState {
  uint64_t seq = 0;
  std::optional<KOID> largest_head;
  std::vector<KOID> system_objects;
  friend bool operator==(const OpenState&, const OpenState&) = default;
};

struct IdemRecord {
  KOID koid;
  uint64_t version = 0;
  uint64_t commit_ts = 0;
  friend bool operator==(const IdemRecord&, const IdemRecord&) = default;
};

Bytes encode_head(uint64_t version, uint64_t commit_ts, model::LifecycleState state);
// Exactly 17 bytes: under 16 "truncated u64", 16 "truncated u8", over 17
// "trailing {} bytes", a state byte above 11 "bad head state".
Result<model::StoredHead> decode_head_checked(BytesView value);
// decode_head_checked with a well-formed row (scans read one per object)
// read inline in one step; any other through the checked reads, for their
// error.
inline Result<model::StoredHead> decode_head(BytesView value) {
  if (value.size() == kHeadValueSize && static_cast<uint8_t>(value[16]) < model::kLifecycleStateCount) {
    return model::StoredHead{common::get_u64_be(value.data()), common::get_u64_be(value.data() + 8),
                             static_cast<model::LifecycleState>(value[16])};
  }
  return decode_head_checked(value);
}

Bytes encode_journal(uint64_t seq, const Hash256& chain_hash, uint64_t commit_ts);
// Exactly 48 bytes: "truncated u64" / "truncated hash256" / "truncated u64"
// by where the value ends, "trailing {} bytes" past 48.
Result<JournalHead> decode_journal(BytesView value);

Bytes encode_idem(const KOID& koid, uint64_t version, uint64_t commit_ts);
// Exactly 32 bytes: "truncated koid" / "truncated u64" / "trailing {} bytes".
Result<IdemRecord> decode_idem(BytesView value);

Bytes encode_open_state(const OpenState& state);
// "truncated u64" / "truncated u8" / "truncated koid" by where the value
// ends, "bad open state flag" for a flag above 1.
Result<OpenState> decode_open_state(BytesView value);

// ---- The repository -------------------------------------------------------

// One relationship row read back: its type and the object at the other end.
struct RelRow {
  std::string rel_type;
  KOID other;
  friend bool operator==(const RelRow&, const RelRow&) = default;
};

struct VersionAt {
  uint64_t commit_ts = 0;
  model::KnowledgeObject object;
};

struct StoredVersion {
  uint64_t commit_ts = 0;
  model::KnowledgeObject object;
};

struct SchemaRow {
  std::string type_name;
  Bytes record;  // undecoded
  friend bool operator==(const SchemaRow&, const SchemaRow&) = default;
};

struct NamedSubscription {
  std::string name;
  SubscriptionRecord record;
  friend bool operator==(const NamedSubscription&, const NamedSubscription&) = default;
};

class KnowledgeRepository final : public model::StoredObjectReader {
 public:
  explicit KnowledgeRepository(std::shared_ptr<storage::StorageEngine> store);

  const std::shared_ptr<storage::StorageEngine>& store() const { return store_; }

  // Serves `get_head` and `get_object_version` from `cache` from now on.
  // Attach before the repository is shared between threads.
  void attach_cache(std::shared_ptr<KnowledgeCache> cache) { cache_ = std::move(cache); }
  const std::shared_ptr<KnowledgeCache>& cache() const { return cache_; }
  // Called once a batch holding the object's new head and version has been
  // written: drops what the cache holds for them. Dropping only after the
  // write keeps a reader that missed before it from caching the old head
  // for good (see `KnowledgeCache::put_head`).
  void committed(const KOID& koid, uint64_t commit_ts) const;

  // -- Readers --

  Result<std::optional<model::StoredHead>> get_head(const KOID& koid) override;
  Result<std::optional<model::KnowledgeObject>> get_object_version(const KOID& koid,
                                                                   uint64_t commit_ts) override;
  // The stored bytes of the version at `commit_ts` (header included), none
  // when it is missing; without the cache. For a caller that decodes only
  // part of most versions it reads (model::decode_ko_access).
  Result<std::optional<Bytes>> get_version_row(const KOID& koid, uint64_t commit_ts);
  // get_object_version for each (KOID, commit stamp), in one call to the
  // store, without the cache; `shown`: decoded with model::decode_ko_shown.
  Result<std::vector<std::optional<model::KnowledgeObject>>> get_object_versions(
      std::span<const std::pair<KOID, uint64_t>> versions, bool shown = false);
  // The type name of the version stored at `commit_ts`, read from the
  // record's leading fields only (a record of another layout is decoded
  // whole); nullopt when that version is missing. Scans over every head
  // that want a few system types decode just those objects.
  Result<std::optional<std::string>> version_type(const KOID& koid, uint64_t commit_ts);
  // A live head with the type of its current version (nullopt: that
  // version is missing).
  struct LiveHeadType {
    KOID koid;
    model::StoredHead head;
    std::optional<std::string> type;
  };
  // Every live (not forgotten) head in KOID order with its version's type
  // as version_type reads it: one read serves every open step that looks
  // for a few system types.
  Result<std::vector<LiveHeadType>> live_head_types();
  // The same for these KOIDs only (ascending, no repeats), leaving out
  // those without a head or with a forgotten one.
  Result<std::vector<LiveHeadType>> live_head_types(std::span<const KOID> koids);
  // The newest version whose commit stamp is at most `stamp` (compared
  // unchanged: a caller starting from milliseconds shifts them first).
  Result<std::optional<VersionAt>> get_version_at(const KOID& koid, uint64_t stamp);
  // Oldest first.
  Result<std::vector<StoredVersion>> scan_object_versions(const KOID& koid);
  // Every head in KOID byte order, forgotten objects included; keys shorter
  // than a head key are skipped.
  Result<std::vector<model::ListedHead>> scan_heads() override;
  // Of scan_heads, the first `limit` heads whose KOID is not below `from`;
  // reads about as far as it returns.
  Result<std::vector<model::ListedHead>> scan_heads_from(const KOID& from, size_t limit);
  // The greatest KOID that has a head row, forgotten objects included; one
  // predecessor read.
  Result<std::optional<KOID>> last_head_koid();
  // The KOIDs of one type in byte order; never those of a longer type name
  // such as "a/b" when listing "a".
  Result<std::vector<KOID>> scan_type(std::string_view type_name);
  // Relationships of one object. With `rel_type`, exactly that type (not
  // "a/b" for "a"), by other KOID; without, ordered by type bytes, then by
  // the other KOID. A key too short to hold the parts fails ("rel out key
  // too short" / "rel in key too short"), as does a type that is not UTF-8
  // ("rel out key bad utf-8" / "rel in key bad utf-8").
  Result<std::vector<RelRow>> scan_outbound(const KOID& koid, std::optional<std::string_view> rel_type);
  Result<std::vector<RelRow>> scan_inbound(const KOID& koid, std::optional<std::string_view> rel_type);
  // Every event in journal order.
  Result<std::vector<model::KnowledgeEvent>> scan_events();
  // The events whose journal sequence is above `seq`, in order; reads only
  // their rows.
  Result<std::vector<model::KnowledgeEvent>> scan_events_after(uint64_t seq);
  // The event at journal sequence `seq`, nullopt when the journal holds none.
  Result<std::optional<model::KnowledgeEvent>> get_event(uint64_t seq);
  Result<std::optional<JournalHead>> journal_head();
  // 0 without a journal row.
  Result<uint64_t> current_seq();
  Result<std::optional<IdemRecord>> get_idem(BytesView key);
  // In type-name byte order; the records undecoded. "schema row key bad
  // utf-8" for a name that is not UTF-8.
  Result<std::vector<SchemaRow>> schema_rows();
  // In name byte order. "invalid subscription id bytes" for a name that is
  // not UTF-8.
  Result<std::vector<NamedSubscription>> scan_subscriptions();
  // nullopt without the row.
  Result<std::optional<OpenState>> open_state();

  // -- Writers: stage into `batch`, never touch the store --

  static void put_object_version(storage::WriteBatch& batch, const KOID& koid, uint64_t commit_ts,
                                 const model::KnowledgeObject& ko);
  static void put_head(storage::WriteBatch& batch, const KOID& koid, uint64_t version, uint64_t commit_ts,
                       model::LifecycleState state);
  static void put_event(storage::WriteBatch& batch, uint64_t seq, const model::KnowledgeEvent& ev);
  static void put_journal(storage::WriteBatch& batch, uint64_t seq, const Hash256& chain_hash,
                          uint64_t commit_ts);
  static void put_idem(storage::WriteBatch& batch, BytesView key, const KOID& koid, uint64_t version,
                       uint64_t commit_ts);
  // The type-index row, unless the type is a catalog type.
  static void put_type_row(storage::WriteBatch& batch, std::string_view type_name, const KOID& koid);
  // The outbound row, then the inbound row (both empty values).
  static void write_rel_index(storage::WriteBatch& batch, const KOID& source, std::string_view rel_type,
                              const KOID& target);
  // Deletes the outbound row, then the inbound row.
  static void del_rel_index(storage::WriteBatch& batch, const KOID& source, std::string_view rel_type,
                            const KOID& target);
  static void put_open_state(storage::WriteBatch& batch, const OpenState& state);
  static void put_subscription(storage::WriteBatch& batch, std::string_view name, const SubscriptionRecord& rec);

 private:
  Result<std::vector<RelRow>> scan_rel(std::string_view row_prefix, const KOID& koid,
                                       std::optional<std::string_view> rel_type);

  std::shared_ptr<storage::StorageEngine> store_;
  std::shared_ptr<KnowledgeCache> cache_;
};

}  // namespace zelkor::kernel
