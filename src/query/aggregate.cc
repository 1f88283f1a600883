// Aggregate and the matching half of Join.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "query/operators.h"
#include "query/value_order.h"

namespace zelkor::query {
namespace {

using model::KError;
using model::Value;
using model::ValueKind;

std::string_view func_name(ir::AggFunc func) {
  switch (func) {
    case ir::AggFunc::Count: return "count";
    case ir::AggFunc::Sum: return "sum";
    case ir::AggFunc::Avg: return "avg";
    case ir::AggFunc::Min: return "min";
    case ir::AggFunc::Max: return "max";
  }
  return "count";
}

// Gives "sum(price)" for a call with a field and the bare "count" for one without. Two calls with
// the same function and field get the same name.
std::string column_name(const ir::AggCall& call) {
  if (!call.field) return std::string(func_name(call.func));
  return fmt::format("{}({})", func_name(call.func), *call.field);
}

// A sum of Ints in 128 bits, which cannot overflow for fewer than 2^64
// values, and of Floats beside it.
struct Sum {
  __int128 ints = 0;
  double floats = 0.0;
  bool any_float = false;

  // Ints are added exactly and rounded to a double once, here, instead of at each addition.
  double as_float() const { return floats + static_cast<double>(ints); }
};

// Stops at the first value that is neither Int nor Float, and the partial sum is lost with the
// error.
model::Result<Sum> sum_values(const std::vector<const Value*>& values) {
  Sum sum;
  for (const Value* v : values) {
    if (const auto* i = v->if_int()) {
      sum.ints += *i;
    } else if (const auto* f = v->if_float()) {
      sum.floats += *f;
      // A single Float turns the result of a sum into a Float, even when it adds 0.0.
      sum.any_float = true;
    } else {
      return std::unexpected(
          KError::invalid_query(fmt::format("aggregate over mixed types: {} is not numeric", model::kind_name(v->kind()))));
    }
  }
  return sum;
}

// The kinds that can be ordered for min and max. Bytes, List and Map are refused even when both
// values are of the same kind.
bool comparable(ValueKind kind) {
  return kind == ValueKind::Bool || kind == ValueKind::Int || kind == ValueKind::Float || kind == ValueKind::Text;
}

// The first smallest (want_max false) or largest value; ties keep the
// earlier one.
model::Result<Value> extreme(const std::vector<const Value*>& values, bool want_max) {
  // Needs at least one value, which compute() ensures by answering null for none. A lone value is
  // returned without a look at its kind, because the loop starts at the second.
  const Value* best = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) {
    const Value* v = values[i];
    // Kinds must match exactly: an Int next to a Float is an error here, although a sum accepts
    // the two together.
    if (best->kind() != v->kind() || !comparable(best->kind())) {
      return std::unexpected(KError::invalid_query(fmt::format("aggregate over mixed types: {} vs {}",
                                                               model::kind_name(best->kind()),
                                                               model::kind_name(v->kind()))));
    }
    const auto c = compare_values(*v, *best);
    if (want_max ? c > 0 : c < 0) best = v;
  }
  return *best;
}

// Answers one call for one group. Absent and null properties are left out: for three members
// holding 3, null and 5, count is 3, count(field) is 2, sum is 8 and avg is 8 / 2 = 4.0.
model::Result<Value> compute(const ir::AggCall& call, const std::vector<const model::KnowledgeObject*>& members) {
  std::vector<const Value*> values;
  if (call.field) {
    for (const auto* ko : members) {
      auto it = ko->properties.find(*call.field);
      if (it != ko->properties.end() && !it->second.is_null()) values.push_back(&it->second);
    }
  }
  // Comes before the test for no values, because a count of nothing is 0 while the other functions
  // answer null.
  if (call.func == ir::AggFunc::Count) {
    const std::size_t n = call.field ? values.size() : members.size();
    return Value::integer(static_cast<std::int64_t>(n));
  }
  // A call without a field ends here too, since it collects no values, so the code below may
  // dereference call.field.
  if (values.empty()) return Value::null();
  switch (call.func) {
    case ir::AggFunc::Sum: {
      const Sum sum = ZK_TRY(sum_values(values));
      if (sum.any_float) return Value::floating(sum.as_float());
      // Only the final total has to fit. The largest 64-bit value, then 1, then -1 passes the
      // limit on the way but ends inside it and is returned.
      if (sum.ints > std::numeric_limits<std::int64_t>::max() || sum.ints < std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(KError::invalid_query(
            fmt::format("aggregate overflow: sum({}) exceeds the 64-bit integer range", *call.field)));
      }
      return Value::integer(static_cast<std::int64_t>(sum.ints));
    }
    case ir::AggFunc::Avg: {
      const Sum sum = ZK_TRY(sum_values(values));
      // Divides by the number of non-null values, not of members, and needs no range check because
      // the result is a Float.
      return Value::floating(sum.as_float() / static_cast<double>(values.size()));
    }
    case ir::AggFunc::Min:
      return extreme(values, false);
    case ir::AggFunc::Max:
      return extreme(values, true);
    case ir::AggFunc::Count:
      break;
  }
  return Value::null();
}

// members points into the input objects, so these must stay alive and in place until the group's
// calls are computed.
struct Group {
  std::vector<Value> keys;
  std::vector<const model::KnowledgeObject*> members;
};

// A hash that agrees with Value equality: equal values hash alike (0.0 and
// -0.0 included). NaN equals nothing, so its hash does not matter.
std::size_t hash_value(const Value& v) {
  // Seeding with the kind lets values of different kinds, such as Int 1 and Bool true, start from
  // different hashes.
  std::size_t h = static_cast<std::size_t>(v.kind()) * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::size_t x) { h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Bool: mix(v.as_bool()); break;
    case ValueKind::Int: mix(std::hash<std::int64_t>{}(v.as_int())); break;
    case ValueKind::Float: mix(std::hash<double>{}(v.as_float() == 0.0 ? 0.0 : v.as_float())); break;
    case ValueKind::Text: mix(std::hash<std::string>{}(v.as_text())); break;
    case ValueKind::Bytes: mix(std::hash<std::string>{}(v.as_bytes())); break;
    case ValueKind::List:
      for (const Value& item : v.as_list()) mix(hash_value(item));
      break;
    case ValueKind::Map:
      for (const auto& [key, item] : v.as_map()) {
        mix(std::hash<std::string>{}(key));
        mix(hash_value(item));
      }
      break;
  }
  return h;
}

// Whether two key values render to the same debug text, the grouping
// identity: the same kind and value, where every NaN is the same, 0.0 and
// -0.0 differ, and an Int never meets a Float.
bool same_group_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Int: return a.as_int() == b.as_int();
    case ValueKind::Float: {
      const double x = a.as_float(), y = b.as_float();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case ValueKind::Text: return a.as_text() == b.as_text();
    case ValueKind::Bytes: return a.as_bytes() == b.as_bytes();
    case ValueKind::List:
      // Items are compared by this function and not by Value's ==, so the rules for NaN and signed
      // zeros also hold inside lists and maps.
      return std::ranges::equal(a.as_list(), b.as_list(), same_group_value);
    case ValueKind::Map:
      return std::ranges::equal(a.as_map(), b.as_map(), [](const auto& x, const auto& y) {
        return x.first == y.first && same_group_value(x.second, y.second);
      });
  }
  return false;
}

// A hash that agrees with same_group_value.
std::size_t hash_group_value(const Value& v) {
  if (v.kind() == ValueKind::Float) {
    const double x = v.as_float();
    // NaNs come in many bit patterns but form one group, so they share a constant. Other Floats
    // hash by their bits, which tells 0.0 from -0.0.
    return std::isnan(x) ? 0x7FF8u : std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(x));
  }
  // Lists and maps have to recurse here. hash_value would hash a NaN inside them by its value, and
  // two keys of the same group could then land in different buckets.
  if (v.kind() == ValueKind::List) {
    std::size_t h = 0x51u;
    for (const Value& item : v.as_list()) h = h * 31 + hash_group_value(item);
    return h;
  }
  if (v.kind() == ValueKind::Map) {
    std::size_t h = 0x4Du;
    for (const auto& [key, item] : v.as_map()) {
      h = (h * 31 + std::hash<std::string>{}(key)) * 31 + hash_group_value(item);
    }
    return h;
  }
  return hash_value(v);  // equal by Value equality is the same group for the other kinds
}

}  // namespace

// Sorts the objects into groups first and then computes each call over a group's members. Rows
// come out in the order in which their groups first appeared. GroupFold below reaches the same
// answers one object at a time, so a change of rules here has to be made there as well.
model::Result<RowSet> aggregate_rows(const ir::Aggregate& op, RowSet input) {
  auto* objects = std::get_if<Objects>(&input);
  if (objects == nullptr) return std::unexpected(KError::invalid_query("Aggregate requires Object input"));

  std::vector<Group> groups;
  if (op.keys.empty()) {
    // This group exists even for an empty input, so a count without keys yields one row with 0.
    // With keys, an empty input yields no rows.
    groups.emplace_back();
    for (const auto& ko : *objects) groups.front().members.push_back(&ko);
  } else {
    // Two objects share a group when their key values have the same debug
    // texts (same_group_value): Int and Float apart, every NaN together,
    // 0.0 apart from -0.0. Groups are found by the hash of their keys and
    // a comparison; key values are copied only for a new group.
    static const Value kAbsent = Value::null();
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;
    // Refilled for each object with pointers to its key values. A missing property points to
    // kAbsent and so falls into the same group as an explicit null.
    std::vector<const Value*> keys(op.keys.size());
    for (const auto& ko : *objects) {
      std::size_t h = 0;
      for (std::size_t k = 0; k < op.keys.size(); ++k) {
        auto it = ko.properties.find(op.keys[k]);
        keys[k] = it == ko.properties.end() ? &kAbsent : &it->second;
        h = h * 0x100000001B3ull + hash_group_value(*keys[k]);
      }
      // Holds indexes rather than pointers because groups may move its elements when it grows. A
      // new hash gets an empty list here.
      std::vector<std::size_t>& candidates = by_hash[h];
      // Different keys can share a hash, so each candidate is compared key by key before it is
      // accepted.
      auto found = std::ranges::find_if(candidates, [&](std::size_t g) {
        return std::ranges::equal(groups[g].keys, keys,
                                  [](const Value& a, const Value* b) { return same_group_value(a, *b); });
      });
      std::size_t at;
      if (found != candidates.end()) {
        at = *found;
      } else {
        at = groups.size();
        candidates.push_back(at);
        Group fresh;
        fresh.keys.reserve(keys.size());
        for (const Value* v : keys) fresh.keys.push_back(*v);
        groups.push_back(std::move(fresh));
      }
      groups[at].members.push_back(&ko);
    }
  }

  std::vector<Row> rows;
  rows.reserve(groups.size());
  for (Group& group : groups) {
    Row row;
    // The keys can be moved out before the calls run, since compute() reads only the members.
    for (std::size_t i = 0; i < op.keys.size(); ++i) row.set(op.keys[i], std::move(group.keys[i]));
    for (const ir::AggCall& call : op.aggs) row.set(column_name(call), ZK_TRY(compute(call, group.members)));
    rows.push_back(std::move(row));
  }
  return RowSet(std::move(rows));
}

namespace {

// What one call has folded of a group's values so far.
struct CallFold {
  std::uint64_t values = 0;  // the non-null values seen
  // Filled for Sum and Avg only, as `best` is for Min and Max only.
  Sum sum;
  // A copy, so the value passed to add() need not outlive that call.
  std::optional<Value> best;
  // The first value compute() would refuse; nothing is folded after it.
  std::optional<KError> error;
};

// calls runs parallel to op.aggs: calls[c] is the fold of op.aggs[c]. members counts each object
// added, whether or not it has values.
struct FoldGroup {
  std::vector<Value> keys;
  std::uint64_t members = 0;
  std::vector<CallFold> calls;
};

}  // namespace

struct GroupFold::State {
  ir::Aggregate op;
  std::vector<std::string> reads;
  // With keys a and b and the calls count, sum(x) and max(x), reads is a, b, x, x and field_at is
  // 2, 2, 3. The entry of a call without a field is only a placeholder that add() skips.
  std::vector<std::size_t> field_at;  // per call, its value's position in reads (or none)
  std::vector<FoldGroup> groups;
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash;

  // Finds or creates the group of these keys, with the hash and comparison aggregate_rows uses; a
  // null pointer counts as a Null value. The reference holds only until another group is created,
  // which may move the vector's elements.
  FoldGroup& group(std::span<const Value* const> keys) {
    static const Value kAbsent = Value::null();
    if (op.keys.empty()) return groups.front();
    std::size_t h = 0;
    for (const Value* k : keys) h = h * 0x100000001B3ull + hash_group_value(k == nullptr ? kAbsent : *k);
    std::vector<std::size_t>& candidates = by_hash[h];
    for (std::size_t g : candidates) {
      if (std::ranges::equal(groups[g].keys, keys, [](const Value& a, const Value* b) {
            return same_group_value(a, b == nullptr ? kAbsent : *b);
          })) {
        return groups[g];
      }
    }
    // The index must be noted before fresh() appends the group, because the current size is the
    // place it will take.
    candidates.push_back(groups.size());
    return fresh(keys);
  }

  // Copies the keys, so the caller's values are not needed afterwards, and gives each call an
  // empty fold. It does not touch by_hash; that is left to group().
  FoldGroup& fresh(std::span<const Value* const> keys) {
    FoldGroup& g = groups.emplace_back();
    g.keys.reserve(keys.size());
    for (const Value* k : keys) g.keys.push_back(k == nullptr ? Value::null() : *k);
    g.calls.resize(op.aggs.size());
    return g;
  }
};

namespace {

// compute()'s walk over one more value of the call's group.
void fold_value(ir::AggFunc func, CallFold& fold, const Value& v) {
  // The first error stays and later values are ignored, as compute() would have stopped at that
  // value.
  if (fold.error) return;
  // Counted before the kind is checked, so a refused value leaves `values` above 0 and folded()
  // reports the error instead of answering null.
  ++fold.values;
  switch (func) {
    case ir::AggFunc::Count: return;
    case ir::AggFunc::Sum:
    case ir::AggFunc::Avg:
      if (const auto* i = v.if_int()) {
        fold.sum.ints += *i;
      } else if (const auto* f = v.if_float()) {
        fold.sum.floats += *f;
        fold.sum.any_float = true;
      } else {
        fold.error = KError::invalid_query(
            fmt::format("aggregate over mixed types: {} is not numeric", model::kind_name(v.kind())));
      }
      return;
    case ir::AggFunc::Min:
    case ir::AggFunc::Max: {
      if (!fold.best) {
        // Taken whatever its kind, as extreme() does with a lone value; a second value brings the
        // check.
        fold.best = v;
        return;
      }
      const Value& best = *fold.best;
      if (best.kind() != v.kind() || !comparable(best.kind())) {
        fold.error = KError::invalid_query(fmt::format("aggregate over mixed types: {} vs {}",
                                                       model::kind_name(best.kind()), model::kind_name(v.kind())));
        return;
      }
      const auto c = compare_values(v, best);
      if (func == ir::AggFunc::Max ? c > 0 : c < 0) fold.best = v;
      return;
    }
  }
}

// compute()'s answer from what the call folded.
model::Result<Value> folded(const ir::AggCall& call, CallFold& fold, std::uint64_t members) {
  // Follows the order of tests in compute(): count first, then null for no values, then errors and
  // results.
  if (call.func == ir::AggFunc::Count) {
    return Value::integer(static_cast<std::int64_t>(call.field ? fold.values : members));
  }
  if (fold.values == 0) return Value::null();
  if (fold.error) return std::unexpected(std::move(*fold.error));
  switch (call.func) {
    case ir::AggFunc::Sum: {
      if (fold.sum.any_float) return Value::floating(fold.sum.as_float());
      if (fold.sum.ints > std::numeric_limits<std::int64_t>::max() ||
          fold.sum.ints < std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(KError::invalid_query(
            fmt::format("aggregate overflow: sum({}) exceeds the 64-bit integer range", *call.field)));
      }
      return Value::integer(static_cast<std::int64_t>(fold.sum.ints));
    }
    case ir::AggFunc::Avg: return Value::floating(fold.sum.as_float() / static_cast<double>(fold.values));
    case ir::AggFunc::Min:
    // Moves the value out of the fold, so a fold can be asked for its answer once.
    case ir::AggFunc::Max: return std::move(*fold.best);
    case ir::AggFunc::Count: break;
  }
  return Value::null();
}

}  // namespace

// Keeps its own copy of op and lays out reads: the keys in order, then one entry for each call
// with a field.
GroupFold::GroupFold(const ir::Aggregate& op) : s_(std::make_unique<State>()) {
  s_->op = op;
  s_->reads = op.keys;
  for (const ir::AggCall& call : op.aggs) {
    // Recorded before the field is appended, so it is the index that field is about to take.
    s_->field_at.push_back(s_->reads.size());
    if (call.field) s_->reads.push_back(*call.field);
  }
  // Without keys every object is of the one group, which exists even when
  // there are none.
  if (op.keys.empty()) s_->fresh({});
}

GroupFold::~GroupFold() = default;
GroupFold::GroupFold(GroupFold&&) noexcept = default;
GroupFold& GroupFold::operator=(GroupFold&&) noexcept = default;

// The names whose values add() expects, in that order. A field used by two calls is listed twice.
std::span<const std::string> GroupFold::reads() const { return s_->reads; }

// Takes one object's values, one pointer per name in reads() and in that order; null stands for a
// missing property. With key k and the calls sum(x) and avg(x), an object with k = 1 and x = 4
// comes as 1, 4, 4. A shorter span would be read past its end.
void GroupFold::add(std::span<const Value* const> values) {
  const std::size_t key_count = s_->op.keys.size();
  FoldGroup& group = s_->group(values.first(key_count));
  // Counted before any value is looked at, since a count without a field includes objects that
  // have none.
  ++group.members;
  for (std::size_t c = 0; c < s_->op.aggs.size(); ++c) {
    const ir::AggCall& call = s_->op.aggs[c];
    if (!call.field) continue;
    const Value* v = values[s_->field_at[c]];
    if (v != nullptr && !v->is_null()) fold_value(call.func, group.calls[c], *v);
  }
}

// Uses up the fold, hence the && qualifier: keys and best values are moved into the rows. Rows
// follow the order in which groups were created. Errors met by add() surface only here, and one
// failing call fails the whole result.
model::Result<std::vector<Row>> GroupFold::rows() && {
  std::vector<Row> rows;
  rows.reserve(s_->groups.size());
  for (FoldGroup& group : s_->groups) {
    Row row;
    for (std::size_t i = 0; i < s_->op.keys.size(); ++i) row.set(s_->op.keys[i], std::move(group.keys[i]));
    for (std::size_t c = 0; c < s_->op.aggs.size(); ++c) {
      row.set(column_name(s_->op.aggs[c]), ZK_TRY(folded(s_->op.aggs[c], group.calls[c], group.members)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Indexes the right side by hash and then probes it with each left object in order. A left object
// with three matches gives three pairs, in the order of the right side. `left` is taken by value
// so that its objects can be moved into the pairs.
std::vector<JoinedPair> join_objects(Objects left, const Objects& right, const ir::Join& op) {
  // Right objects by the hash of their join value, each bucket in read
  // order, so probing yields exactly what nested loops would.
  std::unordered_map<std::size_t, std::vector<std::size_t>> buckets;
  for (std::size_t i = 0; i < right.size(); ++i) {
    auto it = right[i].properties.find(op.on_right);
    // A right object without the property enters no bucket and so can match nothing. An explicit
    // null does enter one, and Value's == decides what it meets.
    if (it != right[i].properties.end()) buckets[hash_value(it->second)].push_back(i);
  }
  std::vector<JoinedPair> pairs;
  std::vector<std::size_t> matches;
  for (auto& ko : left) {
    matches.clear();
    auto it = ko.properties.find(op.on_left);
    if (it != ko.properties.end()) {
      if (auto bucket = buckets.find(hash_value(it->second)); bucket != buckets.end()) {
        for (std::size_t i : bucket->second) {
          // Equal hashes do not prove equal values, so Value's == decides. Unlike grouping, it
          // lets 0.0 match -0.0 and no NaN match. at() finds the property because only objects
          // that have it were put in buckets.
          if (right[i].properties.at(op.on_right) == it->second) matches.push_back(i);
        }
      }
    }
    if (matches.empty()) {
      // Only a Left join keeps an unmatched left object, with an empty right side.
      if (op.kind == ir::JoinKind::Left) pairs.push_back(JoinedPair{std::move(ko), std::nullopt});
      continue;
    }
    // The last pair takes the left object itself; the others copy it.
    for (std::size_t m = 0; m + 1 < matches.size(); ++m) pairs.push_back(JoinedPair{ko, right[matches[m]]});
    // Must follow the copies above, because it empties ko. back() has an element, as the case
    // without matches has already continued.
    pairs.push_back(JoinedPair{std::move(ko), right[matches.back()]});
  }
  return pairs;
}

}  // namespace zelkor::query
