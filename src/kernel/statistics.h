#pragma once
// Per-type planner statistics: computed by `Kernel::analyze`, stored as a
// catalog entry of kind "statistics" and cached in memory for the
// optimizer, which asks on every query that starts with a scan.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/error.h"
#include "model/object.h"

namespace zelkor::kernel {

struct Statistics {
  std::string type_name;
  uint64_t row_count = 0;                   // live objects of the type
  std::map<std::string, uint64_t> distinct;  // property -> distinct values (by debug text)
  double fanout = 0.0;                       // outbound relationships per object
  double vector_density = 0.0;               // share carrying an embedding
  double temporal_density = 0.0;             // share carrying a validity time
  uint64_t tenants = 0;                      // distinct tenants, "no tenant" counting as one
  uint64_t watermark = 0;                    // journal sequence of the entry's own commit
  uint64_t captured_at = 0;                  // Unix ms, kernel clock

  friend bool operator==(const Statistics&, const Statistics&) = default;
};

// The catalog form's properties (without kind and name).
model::PropertyMap statistics_props(const Statistics& s);

// Reads a catalog entry back; STORE "catalog statistics '{}' corrupt: {}"
// naming the first key that is missing or holds the wrong kind of value.
model::Result<Statistics> parse_statistics(std::string_view type_name, const model::PropertyMap& properties);

// The kernel's statistics cache. Besides the records it remembers, bounded
// and oldest first out, the types found without an entry, so a type that was
// never analyzed costs one catalog scan and not one per query.
class StatisticsCache {
 public:
  static constexpr size_t kMaxAbsent = 1024;

  enum class Lookup : uint8_t { Hit, Absent, Unknown };
  Lookup find(const std::string& type_name, Statistics* out) const;
  void insert(const Statistics& s);
  void insert_absent(const std::string& type_name);
  // Forgets that `type_name` has no entry.
  void invalidate_absent(const std::string& type_name);
  size_t absent_count() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Statistics> records_;  // GUARDED_BY(mu_)
  std::unordered_set<std::string> absent_;              // GUARDED_BY(mu_)
  std::deque<std::string> absent_order_;                // GUARDED_BY(mu_), oldest first
};

}  // namespace zelkor::kernel
