/*
 * Gathers figures about the objects of one type, keeps them as a catalog entry and serves them
 * back through a cache. The analysis scans the whole store, turns its counts into a property map,
 * replaces the entry and only then updates the cache. A lookup asks the cache first; on an unknown
 * name it reads and parses the catalog entry, then caches the record or the fact that there is
 * none. The cache's methods share one mutex, held shared for reads and exclusively for changes.
 */
#include "kernel/statistics.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/result.h"
#include "kernel/kernel.h"
#include "kernel/repository.h"
#include "model/codec.h"
#include "model/record_fields.h"

namespace zelkor::kernel {

using model::KError;
using model::PropertyMap;
using model::Value;

namespace {

// Keeps property names apart from the fixed keys: a property called tenants is stored as
// distinct:tenants and can't collide with the tenants count.
constexpr std::string_view kDistinctPrefix = "distinct:";
constexpr std::string_view kStatisticsKind = "statistics";

// Stored Int fields carry the unsigned value's 64 bits.
Value stored_u64(uint64_t v) { return Value::integer(static_cast<int64_t>(v)); }

// A provenance time that marks the object as temporal: an Int of 0 or more.
bool is_time(const PropertyMap& provenance, const char* key) {
  auto it = provenance.find(key);
  return it != provenance.end() && it->second.kind() == model::ValueKind::Int && it->second.as_int() >= 0;
}

// Holds a view and a reference, not copies, so the name and the map must outlive it.
class Parser {
 public:
  Parser(std::string_view type_name, const PropertyMap& props) : type_name_(type_name), props_(props) {}

  // A null `v` stands for a missing key, so absent and malformed fields share one message.
  KError corrupt(std::string_view key, const Value* v) const {
    return KError::store(fmt::format("catalog statistics '{}' corrupt: {} is {}", type_name_, key,
                                     model::debug_optional(v)));
  }
  const Value* find(std::string_view key) const {
    auto it = props_.find(std::string(key));
    return it == props_.end() ? nullptr : &it->second;
  }
  // Accepts 0 to 2^63-1. A larger count is stored as a negative Int and is refused here as
  // corrupt.
  Result<uint64_t> unsigned_field(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr || v->kind() != model::ValueKind::Int || v->as_int() < 0) {
      return std::unexpected(corrupt(key, v));
    }
    return static_cast<uint64_t>(v->as_int());
  }
  Result<double> float_field(std::string_view key) const {
    const Value* v = find(key);
    // NaN fails the comparison and is refused with the negatives.
    if (v == nullptr || v->kind() != model::ValueKind::Float || !(v->as_float() >= 0.0)) {
      return std::unexpected(corrupt(key, v));
    }
    return v->as_float();
  }

 private:
  std::string_view type_name_;
  const PropertyMap& props_;
};

}  // namespace

// The type name isn't among the properties: it is the entry's name, and parse_statistics gets it
// as an argument. The keys here must match the ones read there.
PropertyMap statistics_props(const Statistics& s) {
  PropertyMap out;
  out.emplace("row_count", stored_u64(s.row_count));
  for (const auto& [name, count] : s.distinct) out.emplace(std::string(kDistinctPrefix) + name, stored_u64(count));
  out.emplace("fanout", Value::floating(s.fanout));
  out.emplace("vector_density", Value::floating(s.vector_density));
  out.emplace("temporal_density", Value::floating(s.temporal_density));
  out.emplace("tenants", stored_u64(s.tenants));
  out.emplace("watermark", stored_u64(s.watermark));
  out.emplace("captured_at", stored_u64(s.captured_at));
  return out;
}

// Each fixed field must be present and well formed, or the whole parse fails. Having no distinct
// keys is valid and leaves that map empty; unknown keys are ignored.
Result<Statistics> parse_statistics(std::string_view type_name, const PropertyMap& properties) {
  const Parser p(type_name, properties);
  Statistics s;
  s.type_name = std::string(type_name);
  for (const auto& [key, value] : properties) {
    if (!key.starts_with(kDistinctPrefix)) continue;
    if (value.kind() != model::ValueKind::Int || value.as_int() < 0) {
      return std::unexpected(KError::store(
          fmt::format("catalog statistics '{}' corrupt: {} is {}", type_name, key, value.debug())));
    }
    // Cuts the nine characters of the prefix: distinct:color becomes color.
    s.distinct.emplace(key.substr(kDistinctPrefix.size()), static_cast<uint64_t>(value.as_int()));
  }
  s.row_count = ZK_TRY(p.unsigned_field("row_count"));
  s.fanout = ZK_TRY(p.float_field("fanout"));
  s.vector_density = ZK_TRY(p.float_field("vector_density"));
  s.temporal_density = ZK_TRY(p.float_field("temporal_density"));
  s.tenants = ZK_TRY(p.unsigned_field("tenants"));
  s.watermark = ZK_TRY(p.unsigned_field("watermark"));
  s.captured_at = ZK_TRY(p.unsigned_field("captured_at"));
  return s;
}

// ---- StatisticsCache ------------------------------------------------------------

StatisticsCache::Lookup StatisticsCache::find(const std::string& type_name, Statistics* out) const {
  // `*out` is written only on a Hit, and copied under the lock so that a concurrent insert can't
  // change it midway.
  std::shared_lock lock(mu_);
  if (auto it = records_.find(type_name); it != records_.end()) {
    *out = it->second;
    return Lookup::Hit;
  }
  // Absent means an earlier catalog read found no entry; Unknown means the caller has to read the
  // catalog. Records are looked up first, so a record outweighs a mark left for the same name.
  return absent_.contains(type_name) ? Lookup::Absent : Lookup::Unknown;
}

void StatisticsCache::insert(const Statistics& s) {
  std::unique_lock lock(mu_);
  records_.insert_or_assign(s.type_name, s);
}

void StatisticsCache::insert_absent(const std::string& type_name) {
  std::unique_lock lock(mu_);
  // A known record wins over a late report of absence, and a repeated name keeps its first place,
  // so the queue holds no duplicates.
  if (records_.contains(type_name) || !absent_.insert(type_name).second) return;
  absent_order_.push_back(type_name);
  // Drops the oldest mark, whose type then costs one more catalog read when asked for again.
  if (absent_order_.size() > kMaxAbsent) {
    // The set's erase comes first because front() refers to the string that pop_front destroys.
    absent_.erase(absent_order_.front());
    absent_order_.pop_front();
  }
}

void StatisticsCache::invalidate_absent(const std::string& type_name) {
  std::unique_lock lock(mu_);
  if (absent_.erase(type_name) == 0) return;
  // The queue must hold the same names as the set. A leftover here would later evict a newer mark
  // of the same name too early.
  std::erase(absent_order_, type_name);
}

size_t StatisticsCache::absent_count() const {
  std::shared_lock lock(mu_);
  return absent_.size();
}

// ---- Kernel operations ----------------------------------------------------------

Result<Statistics> Kernel::analyze(const std::string& type_name) const {
  KnowledgeRepository& repo = *c_->repo;
  const auto heads = ZK_TRY(repo.scan_heads());
  uint64_t rows = 0, edges = 0, vectors = 0, temporal = 0;
  // Values are told apart by their debug text, so two with the same text count as one.
  std::map<std::string, std::set<std::string>> values;
  // Objects without a tenant together count as one: tenants a, a and none give 2.
  std::set<std::optional<std::string>> tenants;
  model::RecordFields fields;
  for (const auto& h : heads) {
    if (h.head.lifecycle == model::LifecycleState::Deleted) continue;
    // The version get_version_at reads; other types are dropped on the
    // record's leading fields before anything is decoded.
    const auto row = ZK_TRY(repo.store()->predecessor(version_prefix(h.koid), version_key(h.koid, h.head.commit_ts)));
    if (!row) continue;
    if (model::has_record_header(row->second)) {
      ZK_CHECK(model::read_record_fields(row->second, {}, fields));
      if (fields.type_name != type_name) continue;
    }
    // Rows without a header reach this point untested, hence the second type check after the
    // decode.
    const model::KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(row->second));
    if (ko.metadata.type_name != type_name) continue;
    for (const auto& [name, value] : ko.properties) values[name].insert(value.debug());
    const auto outbound = ZK_TRY(repo.scan_outbound(h.koid, std::nullopt));
    tenants.insert(ko.metadata.tenant);
    ++rows;
    edges += outbound.size();
    if (ko.semantic && ko.semantic->embedding) ++vectors;
    if (is_time(ko.provenance, "valid_from") || is_time(ko.provenance, "valid_to")) ++temporal;
  }

  // Runs after the scan, so a failed scan leaves the old entry in place, and before the sequence
  // is read, since a commit made by the drop would move it. With the head then at 41, the
  // watermark is 42.
  if (ZK_TRY(catalog_entry(kStatisticsKind, type_name))) ZK_CHECK(catalog_drop_entry(kStatisticsKind, type_name));
  // Each commit is one journal entry, so the head plus one is the sequence
  // the entry written below gets, while nothing else commits in between.
  const uint64_t watermark = ZK_TRY(repo.current_seq()) + 1;

  Statistics s;
  s.type_name = type_name;
  s.row_count = rows;
  for (const auto& [name, texts] : values) s.distinct.emplace(name, texts.size());
  s.captured_at = c_->clock->millis();
  // With no rows, 0/0 would give NaN, which float_field refuses on reading. With 4 rows and 6
  // edges the fanout is 1.5.
  if (rows != 0) {
    const double n = static_cast<double>(rows);
    s.fanout = static_cast<double>(edges) / n;
    s.vector_density = static_cast<double>(vectors) / n;
    s.temporal_density = static_cast<double>(temporal) / n;
  }
  s.tenants = tenants.size();
  s.watermark = watermark;
  ZK_CHECK(catalog_create_entry(kStatisticsKind, type_name, statistics_props(s)));

  // Follows the catalog write: cleared earlier, the mark could be set again by a lookup that still
  // found no entry.
  c_->statistics->invalidate_absent(type_name);
  c_->statistics->insert(s);
  return s;
}

// An empty result means the type has no entry. A failed read or a corrupt entry is returned as an
// error and leaves the cache as it was.
Result<std::optional<Statistics>> Kernel::statistics(const std::string& type_name) const {
  Statistics cached;
  switch (c_->statistics->find(type_name, &cached)) {
    case StatisticsCache::Lookup::Hit: return cached;
    case StatisticsCache::Lookup::Absent: return std::nullopt;
    case StatisticsCache::Lookup::Unknown: break;
  }
  auto entry = ZK_TRY(catalog_entry(kStatisticsKind, type_name));
  if (!entry) {
    c_->statistics->insert_absent(type_name);
    return std::nullopt;
  }
  Statistics s = ZK_TRY(parse_statistics(type_name, *entry));
  c_->statistics->insert(s);
  return s;
}

}  // namespace zelkor::kernel
