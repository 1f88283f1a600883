/*
 * Translates between the kernel's records and the rows of an ordered key-value store. Key builders
 * put a row-family prefix first and fixed-width or separated parts after it, so that prefix scans
 * and predecessor lookups find related rows. Readers fetch rows, decode them and pass on the first
 * storage or codec error; some go through an optional cache first. Writers only add to a batch
 * that the caller must write, and committed then has to drop the cached entries the batch made
 * stale.
 */
#include "kernel/repository.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "model/codec.h"
#include "model/utf8.h"

namespace zelkor::kernel {

using model::KError;

namespace {

constexpr std::string_view kSep = "/";

// A u64 as the 8 big-endian bytes a key carries.
class U64Key {
 public:
  // One word store: bytes stored one at a time and then read back as a
  // word stall the read (a scan writes a key per object).
  explicit U64Key(uint64_t v) {
    // Big-endian bytes make the byte order of keys equal to the numeric order: 255 ends in 00 FF
    // and 256 in 01 00, so 256 sorts after 255. Little-endian bytes would put 256 first and break
    // the range reads.
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    std::memcpy(bytes_.data(), &v, sizeof v);
  }
  // The view points into this object. A temporary passed within a make_key call lives until that
  // call's full expression ends, but the view must not be stored beyond it.
  operator std::string_view() const { return {bytes_.data(), bytes_.size()}; }  // NOLINT

 private:
  std::array<char, 8> bytes_{};
};

// The parts concatenated in one allocation of the exact length.
Bytes make_key(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  Bytes key;
  key.reserve(n);
  for (std::string_view p : parts) key.append(p);
  return key;
}

// The key must hold at least 8 bytes, otherwise the address computed here lies before its start.
// The callers pass keys found under a version prefix.
uint64_t trailing_u64(BytesView key) { return common::get_u64_be(key.data() + key.size() - 8); }

}  // namespace

Bytes head_key(const KOID& koid) { return make_key({kHeadPrefix, koid.raw()}); }
Bytes version_prefix(const KOID& koid) { return make_key({kVersionPrefix, koid.raw()}); }
// The stamp comes last, so all versions of one object lie together and in commit order.
Bytes version_key(const KOID& koid, uint64_t commit_ts) {
  return make_key({kVersionPrefix, koid.raw(), U64Key(commit_ts)});
}
// Written in place at their fixed sizes: the type scans rewrite one key
// per object, and an assign and appends cost more than the bytes.
void set_head_key(Bytes& key, const KOID& koid) {
  // The size is set first because the writer fills a raw buffer. A reused key of the same size
  // needs no new allocation.
  key.resize(kHeadKeySize);
  write_head_key(key.data(), koid);
}
void set_version_key(Bytes& key, const KOID& koid, uint64_t commit_ts) {
  key.resize(kVersionKeySize);
  write_version_key(key.data(), koid, commit_ts);
}
Bytes event_key(uint64_t seq) { return make_key({kEventPrefix, U64Key(seq)}); }
// The closing separator keeps a scan for type "a" from meeting the rows of "ab". Rows of "a/b"
// still match, and scan_type sorts those out by length.
Bytes type_prefix(std::string_view type_name) { return make_key({kTypePrefix, type_name, kSep}); }
Bytes type_key(std::string_view type_name, const KOID& koid) {
  return make_key({kTypePrefix, type_name, kSep, koid.raw()});
}
Bytes rel_out_key(const KOID& source, std::string_view rel_type, const KOID& target) {
  return make_key({kRelOutPrefix, source.raw(), kSep, rel_type, kSep, target.raw()});
}
// Mirrors rel_out_key with the two ends swapped, so the sources pointing at an object can be found
// by a prefix scan.
Bytes rel_in_key(const KOID& target, std::string_view rel_type, const KOID& source) {
  return make_key({kRelInPrefix, target.raw(), kSep, rel_type, kSep, source.raw()});
}
Bytes idem_key(BytesView key) { return make_key({kIdemPrefix, key}); }
Bytes subscription_key(std::string_view name) { return make_key({kSubscriptionPrefix, name}); }
Bytes schema_key(std::string_view type_name) { return make_key({kSchemaPrefix, type_name}); }

// ---- Fixed row values -----------------------------------------------------

Bytes encode_head(uint64_t version, uint64_t commit_ts, model::LifecycleState state) {
  Bytes out;
  out.reserve(kHeadValueSize);
  common::put_u64_be(out, version);
  common::put_u64_be(out, commit_ts);
  common::put_u8(out, static_cast<uint8_t>(state));
  return out;
}

Result<model::StoredHead> decode_head_checked(BytesView value) {
  model::Dec d(value);
  model::StoredHead head;
  head.version = ZK_TRY(d.u64());
  head.commit_ts = ZK_TRY(d.u64());
  const uint8_t state = ZK_TRY(d.u8());
  ZK_CHECK(d.finish());
  // The range is tested before the cast, since a byte beyond the known states would become an enum
  // value that no switch expects.
  if (state >= model::kLifecycleStateCount) return std::unexpected(KError::codec("bad head state"));
  head.lifecycle = static_cast<model::LifecycleState>(state);
  return head;
}

// The sequence number, the chain hash and the stamp follow one another without lengths, so
// decode_journal depends on this order.
Bytes encode_journal(uint64_t seq, const Hash256& chain_hash, uint64_t commit_ts) {
  Bytes out;
  out.reserve(kJournalValueSize);
  common::put_u64_be(out, seq);
  out.append(reinterpret_cast<const char*>(chain_hash.data()), chain_hash.size());
  common::put_u64_be(out, commit_ts);
  return out;
}

Result<JournalHead> decode_journal(BytesView value) {
  model::Dec d(value);
  JournalHead j;
  j.seq = ZK_TRY(d.u64());
  j.chain_hash = ZK_TRY(d.hash256());
  j.commit_ts = ZK_TRY(d.u64());
  ZK_CHECK(d.finish());
  return j;
}

// Holds what a receipt needs, so a repeated request can be answered from this row without loading
// the object.
Bytes encode_idem(const KOID& koid, uint64_t version, uint64_t commit_ts) {
  Bytes out;
  out.reserve(kIdemValueSize);
  out.append(koid.raw());
  common::put_u64_be(out, version);
  common::put_u64_be(out, commit_ts);
  return out;
}

Result<IdemRecord> decode_idem(BytesView value) {
  model::Dec d(value);
  IdemRecord r;
  r.koid = ZK_TRY(d.koid());
  r.version = ZK_TRY(d.u64());
  r.commit_ts = ZK_TRY(d.u64());
  ZK_CHECK(d.finish());
  return r;
}

Bytes encode_open_state(const OpenState& state) {
  Bytes out;
  // Reserves room for one KOID more than the list holds, for the optional largest head. With two
  // system objects that is 9 bytes plus three KOIDs; without a head one slot stays unused.
  out.reserve(8 + 1 + KOID::kSize * (1 + state.system_objects.size()));
  common::put_u64_be(out, state.seq);
  common::put_u8(out, state.largest_head ? 1 : 0);
  if (state.largest_head) out.append(state.largest_head->raw());
  for (const KOID& k : state.system_objects) out.append(k.raw());
  return out;
}

Result<OpenState> decode_open_state(BytesView value) {
  model::Dec d(value);
  OpenState s;
  s.seq = ZK_TRY(d.u64());
  const uint8_t flag = ZK_TRY(d.u8());
  // Only 0 and 1 are ever written. Another value is refused, because it would leave open whether a
  // KOID follows and so where the list begins.
  if (flag > 1) return std::unexpected(KError::codec("bad open state flag"));
  if (flag == 1) s.largest_head = ZK_TRY(d.koid());
  // The row stores no count: whatever is left after the optional head is the list, so its length
  // comes from the remaining bytes.
  s.system_objects.reserve(d.remaining() / KOID::kSize);
  while (d.remaining() > 0) s.system_objects.push_back(ZK_TRY(d.koid()));
  return s;
}

// ---- Readers --------------------------------------------------------------

KnowledgeRepository::KnowledgeRepository(std::shared_ptr<storage::StorageEngine> store)
    : store_(std::move(store)) {}

Result<std::optional<model::StoredHead>> KnowledgeRepository::get_head(const KOID& koid) {
  std::optional<uint64_t> epoch;
  if (cache_) {
    if (auto hit = cache_->get_head(koid)) return hit;
    // Taken before the store is read, and handed over with the result, so that the cache is told
    // from which point on the head was looked up. Taking it after the read would hide a commit
    // that came in between.
    epoch = cache_->epoch();
  }
  char key[kHeadKeySize];
  auto row = ZK_TRY(store_->get(write_head_key(key, koid)));
  // An absent head is reported as an empty optional and is not put into the cache, so the next
  // call asks the store again.
  if (!row) return std::optional<model::StoredHead>();
  model::StoredHead head = ZK_TRY(decode_head(*row));
  if (cache_) cache_->put_head(koid, head, epoch);
  return head;
}

Result<std::optional<Bytes>> KnowledgeRepository::get_version_row(const KOID& koid, uint64_t commit_ts) {
  // The key on the stack: a string of its length would be allocated.
  char key[kVersionKeySize];
  return store_->get(write_version_key(key, koid, commit_ts));
}

Result<std::optional<model::KnowledgeObject>> KnowledgeRepository::get_object_version(const KOID& koid,
                                                                                      uint64_t commit_ts) {
  if (cache_) {
    if (auto hit = cache_->get_object(koid, commit_ts)) return hit;
  }
  auto row = ZK_TRY(get_version_row(koid, commit_ts));
  if (!row) return std::optional<model::KnowledgeObject>();
  model::KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(*row));
  // Only a decoded object is cached; a missing row or a decode error leaves the cache as it was.
  if (cache_) cache_->put_object(koid, commit_ts, ko);
  return ko;
}

// Finds a version's type at the least cost: from the cached object, else from the first fields of
// the stored record, else by decoding the whole record. It reads the cache but does not fill it.
Result<std::optional<std::string>> KnowledgeRepository::version_type(const KOID& koid, uint64_t commit_ts) {
  if (cache_) {
    if (auto hit = cache_->get_object(koid, commit_ts)) return std::move(hit->metadata.type_name);
  }
  auto row = ZK_TRY(store_->get(version_key(koid, commit_ts)));
  if (!row) return std::optional<std::string>();
  // The length is given because the literal contains zero bytes; built from the pointer alone, the
  // view would end after "ZLW1".
  static constexpr std::string_view kHeader("ZLW1\0\0\0", 7);
  const std::string_view stored(*row);
  // The size is tested first, so reading byte 7 stays within the row. A row with another header or
  // version byte goes to the general decoder instead of being read at fixed places.
  if (stored.size() < model::kWireHeaderSize || !stored.starts_with(kHeader) ||
      static_cast<uint8_t>(stored[7]) != model::kWireVersion) {
    model::KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(stored));
    return std::move(ko.metadata.type_name);
  }
  // The record opens with its KOID, version and commit stamp, then the type.
  model::Dec d(stored.substr(model::kWireHeaderSize));
  // These three reads only move the decoder forward to the type; their values are not used, but an
  // error in one of them still ends the call.
  ZK_CHECK(d.koid());
  ZK_CHECK(d.u64());
  ZK_CHECK(d.u64());
  return ZK_TRY(d.str());
}

Result<std::vector<KnowledgeRepository::LiveHeadType>> KnowledgeRepository::live_head_types() {
  std::vector<LiveHeadType> out;
  for (auto& h : ZK_TRY(scan_heads())) {
    if (h.head.lifecycle != model::LifecycleState::Deleted) out.push_back({h.koid, h.head, std::nullopt});
  }
  // The types are filled in after the deleted heads have been dropped, so no version row is read
  // for those. A head whose version row is missing keeps an empty type.
  for (auto& h : out) h.type = ZK_TRY(version_type(h.koid, h.head.commit_ts));
  return out;
}

// Answers for the given KOIDs in their order, leaving out those without a head and the deleted
// ones. The result can thus be shorter than the input and must be matched by KOID, not by
// position. The head comes straight from the store, not from the cache.
Result<std::vector<KnowledgeRepository::LiveHeadType>> KnowledgeRepository::live_head_types(
    std::span<const KOID> koids) {
  std::vector<LiveHeadType> out;
  for (const KOID& koid : koids) {
    auto row = ZK_TRY(store_->get(head_key(koid)));
    if (!row) continue;
    const model::StoredHead head = ZK_TRY(decode_head(*row));
    if (head.lifecycle == model::LifecycleState::Deleted) continue;
    out.push_back({koid, head, ZK_TRY(version_type(koid, head.commit_ts))});
  }
  return out;
}

// Must run once the batch is in the store: dropped earlier, the old head could be read and cached
// again. The entry for the object at this stamp goes too, so the next read decodes the written
// row.
void KnowledgeRepository::committed(const KOID& koid, uint64_t commit_ts) const {
  if (!cache_) return;
  cache_->delete_object(koid, commit_ts);
  cache_->delete_head(koid);
}

// Fetches all rows with one store call and yields one entry per returned row, empty where the row
// is missing. A single record that cannot be decoded fails the whole call. The flag picks the
// decoder for all of them.
Result<std::vector<std::optional<model::KnowledgeObject>>> KnowledgeRepository::get_object_versions(
    std::span<const std::pair<KOID, uint64_t>> versions, bool shown) {
  std::vector<Bytes> keys;
  keys.reserve(versions.size());
  for (const auto& [koid, commit_ts] : versions) keys.push_back(version_key(koid, commit_ts));
  const auto rows = ZK_TRY(store_->get_many(keys));
  std::vector<std::optional<model::KnowledgeObject>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row) {
      out.emplace_back(ZK_TRY(shown ? model::decode_ko_shown(*row) : model::decode_ko_stored(*row)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Result<std::optional<VersionAt>> KnowledgeRepository::get_version_at(const KOID& koid, uint64_t stamp) {
  // Every version key of the KOID has one length and ends in its stamp, so
  // the greatest key at or below the bound is the newest version at or
  // before the stamp.
  auto row = ZK_TRY(store_->predecessor(version_prefix(koid), version_key(koid, stamp)));
  if (!row) return std::optional<VersionAt>();
  model::KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(row->second));
  // The stamp is taken from the key that was found, not from the argument. With versions at 10 and
  // 20, asking for 15 returns the one stamped 10, and asking for 5 finds no row.
  return VersionAt{trailing_u64(row->first), std::move(ko)};
}

// Decodes every stored version of the object into memory, so the cost grows with its history. An
// unknown KOID gives an empty list, and one unreadable version fails the call.
Result<std::vector<StoredVersion>> KnowledgeRepository::scan_object_versions(const KOID& koid) {
  auto rows = ZK_TRY(store_->scan(version_prefix(koid)));
  std::vector<StoredVersion> out;
  out.reserve(rows.size());
  for (const auto& [key, value] : rows) {
    model::KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(value));
    out.push_back({trailing_u64(key), std::move(ko)});
  }
  return out;
}

Result<std::vector<model::ListedHead>> KnowledgeRepository::scan_heads() {
  auto rows = ZK_TRY(store_->scan(kHeadPrefix));
  std::vector<model::ListedHead> out;
  out.reserve(rows.size());
  for (const auto& [key, value] : rows) {
    if (key.size() < kHeadKeySize) continue;
    model::StoredHead head = ZK_TRY(decode_head(value));
    out.push_back({*KOID::from_raw(BytesView(key).substr(kHeadPrefix.size())), head});
  }
  return out;
}

Result<std::vector<model::ListedHead>> KnowledgeRepository::scan_heads_from(const KOID& from, size_t limit) {
  std::vector<model::ListedHead> out;
  Bytes start = head_key(from);
  // A limit of 0 ends here without touching the store. Otherwise each turn asks only for what is
  // still lacking: with a limit of 10 and one short key among the first ten rows, the second read
  // asks for 1.
  while (out.size() < limit) {
    const size_t want = limit - out.size();
    auto rows = ZK_TRY(store_->scan_first(kHeadPrefix, start, want));
    for (const auto& [key, value] : rows) {
      if (key.size() < kHeadKeySize) continue;
      model::StoredHead head = ZK_TRY(decode_head(value));
      out.push_back({*KOID::from_raw(BytesView(key).substr(kHeadPrefix.size())), head});
    }
    // Fewer rows than asked for means the prefix is exhausted. This also covers an empty result,
    // so rows.back() below has a last row to return.
    if (rows.size() < want) break;
    // Skipped short keys leave room for more: on after the last one read.
    start = rows.back().first;
    // A key with a zero byte appended is the smallest one greater than it, so the next read starts
    // right after the last row and does not return it again.
    start.push_back('\0');
  }
  return out;
}

Result<std::optional<KOID>> KnowledgeRepository::last_head_koid() {
  KOID top;
  // A KOID of all 0xFF bytes is the greatest possible one, so the predecessor of its head key is
  // the last row among the heads.
  top.bytes.fill(0xFF);
  auto row = ZK_TRY(store_->predecessor(kHeadPrefix, head_key(top)));
  if (!row) return std::optional<KOID>();
  if (row->first.size() == kHeadKeySize) return KOID::from_raw(BytesView(row->first).substr(kHeadPrefix.size()));
  // A stray shorter key sorts among the heads: list them instead.
  const auto heads = ZK_TRY(scan_heads());
  if (heads.empty()) return std::optional<KOID>();
  // Compares the raw bytes, which is also the order of the head keys, so both ways of finding the
  // last head agree.
  return std::ranges::max(heads, {}, [](const model::ListedHead& h) { return h.koid.bytes; }).koid;
}

Result<std::vector<KOID>> KnowledgeRepository::scan_type(std::string_view type_name) {
  const Bytes prefix = type_prefix(type_name);
  std::vector<KOID> out;
  // Reads the keys only, as the type index keeps its whole content there. For type "a" a key of
  // "a/b" also matches the prefix, but it is two bytes longer than expected and is left out.
  ZK_CHECK(store_->scan_each(prefix, [&](BytesView key, BytesView) {
    // A longer key belongs to a type name that continues past a "/".
    if (key.size() == prefix.size() + KOID::kSize) out.push_back(*KOID::from_raw(key.substr(prefix.size())));
  }));
  return out;
}

Result<std::vector<RelRow>> KnowledgeRepository::scan_outbound(const KOID& koid,
                                                               std::optional<std::string_view> rel_type) {
  return scan_rel(kRelOutPrefix, koid, rel_type);
}

Result<std::vector<RelRow>> KnowledgeRepository::scan_inbound(const KOID& koid,
                                                              std::optional<std::string_view> rel_type) {
  return scan_rel(kRelInPrefix, koid, rel_type);
}

// Serves both directions, since outbound and inbound keys share one layout and differ in the
// prefix and in which end comes first. The other end is always the last KOID of the key.
Result<std::vector<RelRow>> KnowledgeRepository::scan_rel(std::string_view row_prefix, const KOID& koid,
                                                          std::optional<std::string_view> rel_type) {
  const bool outbound = row_prefix == kRelOutPrefix;
  // Prefix, KOID and separator before the type; separator and KOID after.
  constexpr size_t kHead = 5 + KOID::kSize + 1;
  // A type may itself contain "/", and so may the raw KOID bytes. The parts are therefore cut by
  // counting from both ends of the key, not by searching for separators.
  constexpr size_t kTail = 1 + KOID::kSize;
  const Bytes prefix = rel_type ? make_key({row_prefix, koid.raw(), kSep, *rel_type, kSep})
                                : make_key({row_prefix, koid.raw(), kSep});
  auto rows = ZK_TRY(store_->scan(prefix));
  std::vector<RelRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const BytesView key = row.first;
    // Must come before the subtraction below: the sizes are unsigned, and a short key would wrap
    // round to a huge length.
    if (key.size() < kHead + kTail) {
      return std::unexpected(KError::codec(outbound ? "rel out key too short" : "rel in key too short"));
    }
    // The type ends before the separator that precedes the other KOID.
    const BytesView type = key.substr(kHead, key.size() - kHead - kTail);
    if (!model::valid_utf8(type)) {
      return std::unexpected(KError::codec(outbound ? "rel out key bad utf-8" : "rel in key bad utf-8"));
    }
    // A prefix scan for type "a" also meets the rows of "a/b".
    if (rel_type && type != *rel_type) continue;
    out.push_back({std::string(type), *KOID::from_raw(key.substr(key.size() - KOID::kSize))});
  }
  // With a type given, the remaining rows differ only in the other KOID and need no sorting.
  if (!rel_type) {
    // Key order is not type order: "a" + "/" + KOID can sort after "a/b".
    std::stable_sort(out.begin(), out.end(), [](const RelRow& a, const RelRow& b) {
      // Types are compared first and the other KOID breaks ties, so the result does not depend on
      // how separators fall in the keys.
      if (a.rel_type != b.rel_type) return a.rel_type < b.rel_type;
      return a.other < b.other;
    });
  }
  return out;
}

namespace {
// Stops at the first event that cannot be decoded, so a caller gets the whole run of events or an
// error, not a list with a gap.
Result<std::vector<model::KnowledgeEvent>> decode_events(const std::vector<storage::KeyValue>& rows) {
  std::vector<model::KnowledgeEvent> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ZK_TRY(model::decode_ke(row.second)));
  return out;
}
}  // namespace

Result<std::vector<model::KnowledgeEvent>> KnowledgeRepository::scan_events() {
  auto rows = ZK_TRY(store_->scan(kEventPrefix));
  return decode_events(rows);
}

Result<std::vector<model::KnowledgeEvent>> KnowledgeRepository::scan_events_after(uint64_t seq) {
  // seq + 1 would wrap to 0 here and return every event instead of none.
  if (seq == UINT64_MAX) return std::vector<model::KnowledgeEvent>();
  auto rows = ZK_TRY(store_->scan_from(kEventPrefix, event_key(seq + 1)));
  return decode_events(rows);
}

Result<std::optional<model::KnowledgeEvent>> KnowledgeRepository::get_event(uint64_t seq) {
  auto row = ZK_TRY(store_->get(event_key(seq)));
  if (!row) return std::optional<model::KnowledgeEvent>();
  return ZK_TRY(model::decode_ke(*row));
}

Result<std::optional<JournalHead>> KnowledgeRepository::journal_head() {
  auto row = ZK_TRY(store_->get(kJournalKey));
  if (!row) return std::optional<JournalHead>();
  return ZK_TRY(decode_journal(*row));
}

// An absent journal row reads as 0, so this result alone does not tell an empty store from a
// journal that stands at 0.
Result<uint64_t> KnowledgeRepository::current_seq() {
  auto head = ZK_TRY(journal_head());
  return head ? head->seq : 0;
}

Result<std::optional<IdemRecord>> KnowledgeRepository::get_idem(BytesView key) {
  auto row = ZK_TRY(store_->get(idem_key(key)));
  if (!row) return std::optional<IdemRecord>();
  return ZK_TRY(decode_idem(*row));
}

Result<std::vector<SchemaRow>> KnowledgeRepository::schema_rows() {
  auto rows = ZK_TRY(store_->scan(kSchemaPrefix));
  std::vector<SchemaRow> out;
  out.reserve(rows.size());
  for (auto& [key, value] : rows) {
    // A key that is just the prefix carries no type name and is passed over, whereas a name with
    // bad UTF-8 below fails the call.
    if (key.size() <= kSchemaPrefix.size()) continue;
    const BytesView name = BytesView(key).substr(kSchemaPrefix.size());
    if (!model::valid_utf8(name)) return std::unexpected(KError::codec("schema row key bad utf-8"));
    // The rows are this function's own, so the value is moved out rather than copied; the name is
    // copied because it is a view into the key.
    out.push_back({std::string(name), std::move(value)});
  }
  return out;
}

Result<std::vector<NamedSubscription>> KnowledgeRepository::scan_subscriptions() {
  auto rows = ZK_TRY(store_->scan(kSubscriptionPrefix));
  std::vector<NamedSubscription> out;
  out.reserve(rows.size());
  for (const auto& [key, value] : rows) {
    if (key.size() <= kSubscriptionPrefix.size()) continue;
    const BytesView name = BytesView(key).substr(kSubscriptionPrefix.size());
    if (!model::valid_utf8(name)) return std::unexpected(KError::codec("invalid subscription id bytes"));
    auto rec = decode_subscription(value);
    // One record that cannot be decoded fails the whole listing, so a subscription is not silently
    // missing from the result.
    if (!rec) return std::unexpected(std::move(rec).error());
    out.push_back({std::string(name), std::move(*rec)});
  }
  return out;
}

// ---- Writers --------------------------------------------------------------

void KnowledgeRepository::put_object_version(storage::WriteBatch& batch, const KOID& koid, uint64_t commit_ts,
                                             const model::KnowledgeObject& ko) {
  // Only queues the row. The head that points to this stamp is queued separately by put_head and
  // should go into the same batch, since readers follow the head's stamp to this key.
  batch.put(version_key(koid, commit_ts), model::encode_ko_wire(ko));
}

void KnowledgeRepository::put_head(storage::WriteBatch& batch, const KOID& koid, uint64_t version,
                                   uint64_t commit_ts, model::LifecycleState state) {
  batch.put(head_key(koid), encode_head(version, commit_ts, state));
}

void KnowledgeRepository::put_event(storage::WriteBatch& batch, uint64_t seq, const model::KnowledgeEvent& ev) {
  batch.put(event_key(seq), model::encode_ke(ev));
}

void KnowledgeRepository::put_journal(storage::WriteBatch& batch, uint64_t seq, const Hash256& chain_hash,
                                      uint64_t commit_ts) {
  batch.put(Bytes(kJournalKey), encode_journal(seq, chain_hash, commit_ts));
}

void KnowledgeRepository::put_idem(storage::WriteBatch& batch, BytesView key, const KOID& koid,
                                   uint64_t version, uint64_t commit_ts) {
  batch.put(idem_key(key), encode_idem(koid, version, commit_ts));
}

void KnowledgeRepository::put_type_row(storage::WriteBatch& batch, std::string_view type_name,
                                       const KOID& koid) {
  // The value is empty because the key already holds the type and the KOID. Types outside the
  // index get no row, so scan_type finds nothing for them.
  if (in_type_index(type_name)) batch.put(type_key(type_name, koid), {});
}

void KnowledgeRepository::write_rel_index(storage::WriteBatch& batch, const KOID& source,
                                          std::string_view rel_type, const KOID& target) {
  // Both directions are queued in one batch. With only one of them, scan_outbound and scan_inbound
  // would disagree about the same relationship.
  batch.put(rel_out_key(source, rel_type, target), {});
  batch.put(rel_in_key(target, rel_type, source), {});
}

void KnowledgeRepository::del_rel_index(storage::WriteBatch& batch, const KOID& source,
                                        std::string_view rel_type, const KOID& target) {
  // Has to name the same two keys that write_rel_index builds; a different type or a swapped end
  // would leave one of the rows behind.
  batch.remove(rel_out_key(source, rel_type, target));
  batch.remove(rel_in_key(target, rel_type, source));
}

// An empty optional means that no state was ever stored, which is different from a stored state
// with an empty list.
Result<std::optional<OpenState>> KnowledgeRepository::open_state() {
  auto row = ZK_TRY(store_->get(kOpenStateKey));
  if (!row) return std::optional<OpenState>();
  return ZK_TRY(decode_open_state(*row));
}

void KnowledgeRepository::put_open_state(storage::WriteBatch& batch, const OpenState& state) {
  // There is one such row under a fixed key, so each write replaces the previous state whole.
  batch.put(Bytes(kOpenStateKey), encode_open_state(state));
}

void KnowledgeRepository::put_subscription(storage::WriteBatch& batch, std::string_view name,
                                           const SubscriptionRecord& rec) {
  batch.put(subscription_key(name), encode_subscription(rec));
}

}  // namespace zelkor::kernel
