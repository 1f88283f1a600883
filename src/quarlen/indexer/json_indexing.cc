#include "quarlen/indexer/json_indexing.h"

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarlen/common/debug_text.h"

namespace zelkor::quarlen::indexer {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
// Containers below the first object that the fast-field writer descends.
constexpr size_t kFastDepthBudget = 20;

// Where a leaf sits: the number of containers around it, and the position
// among them of the outermost object (none when only arrays hold it).
struct LeafPlace {
  size_t depth = 0;
  std::optional<size_t> first_object;
};

// Calls on_leaf(leaf, place) for every leaf of the value in document order,
// pushing each object key on `path` (when given) around its value. Keys
// holding the byte 0 are skipped with their values when `skip_nul_keys`.
// Iterative, so nesting costs heap, not stack. The first error of on_leaf
// ends the walk; the path is left as it was found either way.
template <class OnLeaf>
Result<void> walk_leaves(Value value, bool skip_nul_keys, JsonPathWriter* path, OnLeaf&& on_leaf) {
  struct Frame {
    std::variant<ArrayIter, ObjectIter> entries;
    bool key_pushed = false;
  };
  std::vector<Frame> stack;
  std::optional<size_t> first_object;
  auto enter = [&](Value v) -> Result<void> {
    ValueView view = v.as_value();
    if (const auto* leaf = std::get_if<ReferenceValueLeaf>(&view)) {
      return on_leaf(*leaf, LeafPlace{stack.size(), first_object});
    }
    if (const auto* array = std::get_if<ArrayIter>(&view)) {
      stack.push_back(Frame{*array});
    } else {
      if (!first_object) first_object = stack.size();
      stack.push_back(Frame{std::get<ObjectIter>(view)});
    }
    return {};
  };
  Result<void> result = enter(value);
  while (result && !stack.empty()) {
    Frame& top = stack.back();
    if (top.key_pushed) {
      if (path) path->pop();
      top.key_pushed = false;
    }
    std::optional<Value> next;
    if (auto* array = std::get_if<ArrayIter>(&top.entries)) {
      next = array->next();
    } else {
      auto& object = std::get<ObjectIter>(top.entries);
      while (auto entry = object.next()) {
        if (skip_nul_keys && entry->first.find('\0') != std::string_view::npos) continue;
        if (path) path->push(entry->first);
        top.key_pushed = true;
        next = entry->second;
        break;
      }
    }
    if (!next) {
      if (first_object == stack.size() - 1) first_object.reset();
      stack.pop_back();
      continue;
    }
    result = enter(*next);
  }
  for (; !stack.empty(); stack.pop_back()) {
    if (stack.back().key_pushed && path) path->pop();
  }
  return result;
}

Result<void> refuse(const FieldEntry& entry, std::string_view text) {
  return std::unexpected(
      QuarlenError(QuarlenError::SchemaError{fmt::format("Field {}: {}", debug_quoted(entry.name), text)}));
}

// Cuts the term back to the field and appends the id of the current path.
uint32_t start_path_term(const JsonPathWriter& path, postings::IndexingTerm& term, postings::IndexingContext& ctx) {
  const uint32_t id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
  term.truncate(postings::IndexingTerm::kFieldBytes);
  term.append_u32(id);
  return id;
}

// Appends the code and value of a float: integral values as the integers
// they equal, so 2.0 and 2 are one term.
void append_f64(postings::IndexingTerm& term, double v) {
  if (v == std::trunc(v)) {
    if (std::abs(v) <= kTwoPow63) {
      const int64_t i = v >= kTwoPow63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
      term.append_type_and_fast_value(i);
      return;
    }
    if (v > kTwoPow63 && v <= kTwoPow64) {
      const uint64_t u = v >= kTwoPow64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
      term.append_type_and_u64('u', u);
      return;
    }
  }
  term.append_type_and_fast_value(v);
}

}  // namespace

std::optional<std::string_view> unsupported_json_leaf(const ReferenceValueLeaf& leaf) {
  if (std::holds_alternative<FacetLeaf>(leaf)) {
    return "not implemented: Facet support in dynamic fields is not yet implemented";
  }
  if (std::holds_alternative<BytesLeaf>(leaf)) {
    return "not implemented: Bytes support in dynamic fields is not yet implemented";
  }
  if (std::holds_alternative<Ipv6Addr>(leaf)) {
    return "not implemented: IP address support in dynamic fields is not yet implemented";
  }
  if (std::holds_alternative<PreTokenizedString>(leaf)) {
    return "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented";
  }
  return std::nullopt;
}

Result<void> index_json_value(DocId doc, Value value, const FieldEntry& entry, TextAnalyzer& analyzer,
                              postings::IndexingTerm& term, JsonPathWriter& path, postings::PostingsWriter& writer,
                              postings::IndexingContext& ctx, IndexingPositionsPerPath& positions) {
  return walk_leaves(value, true, &path, [&](const ReferenceValueLeaf& leaf, LeafPlace) -> Result<void> {
    if (auto refusal = unsupported_json_leaf(leaf)) return refuse(entry, *refusal);
    if (const auto* text = std::get_if<std::string_view>(&leaf)) {
      BoxTokenStream tokens = analyzer.token_stream(*text);
      const uint32_t id = start_path_term(path, term, ctx);
      term.append("s");
      writer.index_text(doc, *tokens, term, ctx, positions.get_position_from_id(id));
      return {};
    }
    if (std::holds_alternative<std::monostate>(leaf)) return {};
    if (const auto* f = std::get_if<double>(&leaf); f && !std::isfinite(*f)) return {};
    start_path_term(path, term, ctx);
    std::visit(detail::Overloaded{
                   [&](uint64_t v) {
                     if (v < (uint64_t{1} << 63)) {
                       term.append_type_and_fast_value(static_cast<int64_t>(v));
                     } else {
                       term.append_type_and_u64('u', v);
                     }
                   },
                   [&](int64_t v) { term.append_type_and_fast_value(v); },
                   [&](double v) { append_f64(term, v); },
                   [&](DateTime v) {
                     const int64_t seconds = v.into_timestamp_nanos() / kNanosPerSecond * kNanosPerSecond;
                     term.append_type_and_u64('d', postings::IndexingTerm::i64_to_u64(seconds));
                   },
                   [&](bool v) { term.append_type_and_u64('o', v ? 1 : 0); },
                   [](const auto&) {},  // refused or handled above
               },
               leaf);
    writer.subscribe(doc, 0, term.bytes(), ctx);
    return {};
  });
}

Result<void> check_json_value(const FieldEntry& entry, Value value) {
  if (entry.is_indexed()) {
    ZK_CHECK(walk_leaves(value, true, nullptr, [&](const ReferenceValueLeaf& leaf, LeafPlace) -> Result<void> {
      if (auto refusal = unsupported_json_leaf(leaf)) return refuse(entry, *refusal);
      return {};
    }));
  }
  if (entry.is_fast()) {
    ZK_CHECK(walk_leaves(value, false, nullptr, [&](const ReferenceValueLeaf& leaf, LeafPlace place) -> Result<void> {
      if (!place.first_object || place.depth - *place.first_object - 1 >= kFastDepthBudget) return {};
      if (auto refusal = unsupported_json_leaf(leaf)) return refuse(entry, *refusal);
      return {};
    }));
  }
  return {};
}

}  // namespace zelkor::quarlen::indexer
