// Limit, the trimming half of Project, Sort, and the row helpers.

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "query/operators.h"
#include "query/value_order.h"

namespace zelkor::query {
namespace {

template <class T>
std::vector<T> skip_take(std::vector<T> items, std::uint64_t limit, std::uint64_t offset) {
  if (offset >= items.size()) return {};
  const auto first = items.begin() + static_cast<std::ptrdiff_t>(offset);
  const std::uint64_t room = items.size() - offset;
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(limit, room));
  return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(last));
}

bool wants_all(std::span<const std::string> fields) {
  return std::ranges::find(fields, "*") != fields.end();
}

// The object's properties limited to `fields`, in place: what is kept is
// neither copied nor moved.
void trim_object(std::span<const std::string> fields, model::KnowledgeObject& ko) {
  std::erase_if(ko.properties, [fields](const auto& p) { return std::ranges::find(fields, p.first) == fields.end(); });
}

// The row's columns limited to `fields`, in their order, each name once.
void trim_row(std::span<const std::string> fields, Row& row) {
  Row kept;
  for (const std::string& name : fields) {
    if (kept.find(name) != nullptr) continue;
    for (auto& column : row.columns) {
      if (column.first == name) {
        kept.columns.emplace_back(name, std::move(column.second));
        break;
      }
    }
  }
  row = std::move(kept);
}

// Sorts `items` stably by the key values that `lookup(item, field)` finds;
// with `keep_first`, keeps only that many of the leading elements.
template <class T, class Lookup>
void sort_by_keys(std::vector<T>& items, std::span<const ir::SortKey> keys, Lookup lookup,
                  std::optional<std::uint64_t> keep_first) {
  // One pointer per (item, key), so comparisons do no lookups.
  const std::size_t width = keys.size();
  std::vector<const model::Value*> values(items.size() * width);
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t k = 0; k < width; ++k) values[i * width + k] = lookup(items[i], keys[k].field);
  }
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  auto before = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < width; ++k) {
      auto c = compare_present(values[a * width + k], values[b * width + k]);
      if (c == 0) continue;
      return keys[k].desc ? c > 0 : c < 0;
    }
    return false;
  };
  if (keep_first && *keep_first < items.size()) {
    // The value order is a strict weak order, so with the input position
    // deciding ties it is a total one, whose first elements are exactly
    // those the stable sort puts first.
    const auto first = static_cast<std::ptrdiff_t>(*keep_first);
    std::partial_sort(order.begin(), order.begin() + first, order.end(),
                      [&](std::size_t a, std::size_t b) { return before(a, b) || (!before(b, a) && a < b); });
    order.resize(static_cast<std::size_t>(first));
    std::vector<T> kept;
    kept.reserve(order.size());
    for (std::size_t i : order) kept.push_back(std::move(items[i]));
    items = std::move(kept);
    return;
  }
  std::ranges::stable_sort(order, before);
  // Each element moves once, to its place, along the cycles of the
  // permutation (a placed position is marked by order[at] == at).
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace

const model::Value* Row::find(std::string_view name) const {
  for (const auto& [key, value] : columns) {
    if (key == name) return &value;
  }
  return nullptr;
}

void Row::set(std::string name, model::Value value) {
  for (auto& [key, old] : columns) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  columns.emplace_back(std::move(name), std::move(value));
}

std::string_view row_set_kind(const RowSet& rows) {
  static constexpr std::string_view kNames[] = {"Objects", "Scored", "Traversed", "Rows", "Joined"};
  return kNames[rows.index()];
}

RowSet limit_rows(const ir::Limit& op, RowSet input) {
  return std::visit([&](auto& items) { return RowSet(skip_take(std::move(items), op.limit, op.offset)); },
                    input);
}

std::uint64_t limit_reach(const ir::Limit& op) {
  return op.limit > UINT64_MAX - op.offset ? UINT64_MAX : op.offset + op.limit;
}

std::optional<std::uint64_t> first_kept(std::span<const ir::PhysicalOp> tail) {
  for (const ir::PhysicalOp& op : tail) {
    if (const auto* limit = std::get_if<ir::Limit>(&op.op)) return limit_reach(*limit);
    if (!std::holds_alternative<ir::Project>(op.op)) break;
  }
  return std::nullopt;
}

model::Result<RowSet> trim_fields(std::span<const std::string> fields, RowSet input) {
  if (auto* objects = std::get_if<Objects>(&input)) {
    if (!wants_all(fields)) {
      for (auto& ko : *objects) trim_object(fields, ko);
    }
    return input;
  }
  if (auto* rows = std::get_if<std::vector<Row>>(&input)) {
    if (!wants_all(fields)) {
      for (Row& row : *rows) trim_row(fields, row);
    }
    return input;
  }
  if (auto* pairs = std::get_if<std::vector<JoinedPair>>(&input)) {
    if (!wants_all(fields)) {
      for (JoinedPair& pair : *pairs) {
        trim_object(fields, pair.left);
        if (pair.right) trim_object(fields, *pair.right);
      }
    }
    return input;
  }
  return std::unexpected(model::KError::invalid_query("Project requires Object input"));
}

model::Result<RowSet> sort_rows(const ir::Sort& op, RowSet input, std::optional<std::uint64_t> keep_first) {
  if (auto* objects = std::get_if<Objects>(&input)) {
    sort_by_keys(
        *objects, op.keys,
        [](const model::KnowledgeObject& ko, const std::string& field) {
          auto it = ko.properties.find(field);
          return it == ko.properties.end() ? nullptr : &it->second;
        },
        keep_first);
    return input;
  }
  if (auto* rows = std::get_if<std::vector<Row>>(&input)) {
    sort_by_keys(
        *rows, op.keys, [](const Row& row, const std::string& field) { return row.find(field); }, keep_first);
    return input;
  }
  return std::unexpected(model::KError::invalid_query("Sort requires Object or Grouped input"));
}

}  // namespace zelkor::query
