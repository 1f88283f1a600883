/*
 * Values reach one columnar writer by two routes that meet in add_doc_value. Setup builds one
 * FieldState per schema field, in schema order, and declares the typed columns. Each value is then
 * unwrapped from its arrays: a leaf goes to the column named after the field, while an object is
 * walked recursively and each leaf goes to the column of its path. Both routes send text through
 * record_text, which applies the field's tokenizer if it has one. The JSON walk shares a single
 * path writer, so every key pushed must be popped before the next one.
 */
#include "quarlen/indexer/fast_fields_writer.h"

#include <fmt/format.h>

#include "quarlen/common/debug_text.h"
#include "quarlen/indexer/json_indexing.h"

namespace zelkor::quarlen::indexer {

namespace {

using columnar::ColumnType;

// The declared column of a typed fast field; none for JSON fields, whose
// columns come with their paths.
std::optional<ColumnType> declared_type(FieldType::Kind kind) {
  using K = FieldType::Kind;
  switch (kind) {
    case K::Str:
    case K::Facet: return ColumnType::Str;
    case K::U64: return ColumnType::U64;
    case K::I64: return ColumnType::I64;
    case K::F64: return ColumnType::F64;
    case K::Bool: return ColumnType::Bool;
    case K::Date: return ColumnType::DateTime;
    case K::Bytes: return ColumnType::Bytes;
    case K::IpAddr: return ColumnType::IpAddr;
    case K::JsonObject: return std::nullopt;
  }
  // Reached only for a value outside the enumerators, which the switch does not catch.
  return std::nullopt;
}

// The pointer leads into the type's own options, so it must not outlive the type. Null means the
// kind has no fast tokenizer setting.
const FastFieldTextOptions* fast_text_options(const FieldType& type) {
  if (const auto* text = std::get_if<TextOptions>(&type.options())) return &text->fast;
  if (const auto* json = std::get_if<JsonObjectOptions>(&type.options())) return &json->fast;
  return nullptr;
}

}  // namespace

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(const Schema& schema,
                                                                             const TokenizerManager& fast_tokenizers) {
  FastFieldsWriter w;
  // Fields that are not fast get a state too, so that a field id can index this vector directly.
  w.fields_.resize(schema.num_fields());
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    const FieldEntry& entry = schema.fields()[i];
    if (!entry.is_fast()) continue;
    FieldState& state = w.fields_[i];
    state.fast = true;
    state.column = entry.name;
    const FieldType& type = entry.field_type;
    if (const FastFieldTextOptions* fast = fast_text_options(type); fast && fast->with_tokenizer) {
      // The tokenizer is looked up once here, so an unknown name fails at creation and not in the
      // middle of a document.
      state.analyzer = fast_tokenizers.get(*fast->with_tokenizer);
      if (!state.analyzer) {
        return std::unexpected(QuarlenError::invalid_argument(
            fmt::format("Tokenizer {} not found", debug_quoted(*fast->with_tokenizer))));
      }
    }
    if (const auto* date = std::get_if<DateOptions>(&type.options())) state.precision = date->precision;
    if (const auto* json = std::get_if<JsonObjectOptions>(&type.options())) {
      state.json = true;
      state.expand_dots = json->expand_dots_enabled;
    }
    // JSON fields yield no type here and declare nothing; their columns first appear when a
    // document brings a path. The last argument is true for facets alone, which share the Str type
    // with plain text.
    if (auto column = declared_type(type.kind())) {
      w.columnar_.record_column_type(state.column, *column, type.kind() == FieldType::Kind::Facet);
    }
  }
  return w;
}

// The column is passed apart from the field because JSON text goes to its path's column but still
// uses the field's analyzer.
void FastFieldsWriter::record_text(uint32_t doc, std::string_view column, FieldState& field, std::string_view text) {
  if (!field.analyzer) {
    columnar_.record_str(doc, column, text);
    return;
  }
  // A text that splits into three tokens records three values for the document, and one that
  // yields no token records none.
  BoxTokenStream stream = field.analyzer->token_stream(text);
  while (stream->advance()) columnar_.record_str(doc, column, stream->token().text);
}

Result<void> FastFieldsWriter::add_leaf(uint32_t doc, FieldState& field, const ReferenceValueLeaf& leaf) {
  const std::string_view column = field.column;
  // The kind of the leaf, not the declared type of the field, picks the call, so the caller must
  // pass matching values. A null records nothing.
  std::visit(detail::Overloaded{
                 [](std::monostate) {},
                 [&](std::string_view text) { record_text(doc, column, field, text); },
                 [&](uint64_t v) { columnar_.record_numerical(doc, column, columnar::NumericalValue(v)); },
                 [&](int64_t v) { columnar_.record_numerical(doc, column, columnar::NumericalValue(v)); },
                 [&](double v) { columnar_.record_numerical(doc, column, columnar::NumericalValue(v)); },
                 [&](DateTime v) { columnar_.record_datetime(doc, column, v.truncate(field.precision)); },
                 [&](const FacetLeaf& v) { columnar_.record_str(doc, column, v.encoded); },
                 [&](const BytesLeaf& v) { columnar_.record_bytes(doc, column, v.bytes); },
                 [&](const Ipv6Addr& v) { columnar_.record_ip_addr(doc, column, v); },
                 [&](bool v) { columnar_.record_bool(doc, column, v); },
                 [&](const PreTokenizedString& v) {
                   // These tokens are already cut, so the field's analyzer is not run over them.
                   for (const Token& token : v.tokens) columnar_.record_str(doc, column, token.text);
                 },
             },
             leaf);
  return {};
}

Result<void> FastFieldsWriter::record_json_obj(uint32_t doc, FieldState& field, ObjectIter object,
                                               uint32_t budget) {
  while (auto entry = object.next()) {
    json_path_.push(entry->first);
    auto recorded = record_json_value(doc, field, entry->second, budget);
    // Popping before the result is checked keeps the path balanced when a value fails. The budget
    // is passed on unchanged, as record_json_value already took one off for this object.
    json_path_.pop();
    ZK_CHECK(std::move(recorded));
  }
  return {};
}

Result<void> FastFieldsWriter::record_json_value(uint32_t doc, FieldState& field, Value value, uint32_t budget) {
  // The budget also bounds the recursion. A direct member arrives with 20 and each container
  // around it takes one: a leaf inside 19 containers arrives with 1 and is recorded, one inside 20
  // arrives with 0 and is dropped without an error.
  if (budget == 0) return {};
  const ValueView view = value.as_value();
  if (const auto* object = std::get_if<ObjectIter>(&view)) return record_json_obj(doc, field, *object, budget - 1);
  if (const auto* array = std::get_if<ArrayIter>(&view)) {
    // The view is const and next() moves the iterator, so a copy is walked. Elements add nothing
    // to the path: both numbers of {"a": [1, 2]} land in the column of a.
    ArrayIter elements = *array;
    while (auto element = elements.next()) ZK_CHECK(record_json_value(doc, field, *element, budget - 1));
    return {};
  }
  const ReferenceValueLeaf& leaf = std::get<ReferenceValueLeaf>(view);
  // Checked before the visit, because the empty handlers for these kinds below would otherwise
  // drop the value silently.
  if (auto refusal = unsupported_json_leaf(leaf)) {
    return std::unexpected(
        QuarlenError(QuarlenError::SchemaError{fmt::format("Field {}: {}", debug_quoted(field.column), *refusal)}));
  }
  const std::string_view column = json_path_.as_str();
  return std::visit(
      detail::Overloaded{
          [](std::monostate) -> Result<void> { return {}; },
          [&](std::string_view text) -> Result<void> {
            record_text(doc, column, field, text);
            return {};
          },
          [&](uint64_t v) -> Result<void> {
            columnar_.record_numerical(doc, column, columnar::NumericalValue(v));
            return {};
          },
          [&](int64_t v) -> Result<void> {
            columnar_.record_numerical(doc, column, columnar::NumericalValue(v));
            return {};
          },
          [&](double v) -> Result<void> {
            columnar_.record_numerical(doc, column, columnar::NumericalValue(v));
            return {};
          },
          // Dates inside JSON keep their full precision.
          [&](DateTime v) -> Result<void> {
            columnar_.record_datetime(doc, column, v);
            return {};
          },
          [&](bool v) -> Result<void> {
            columnar_.record_bool(doc, column, v);
            return {};
          },
          // Refused above.
          [](const FacetLeaf&) -> Result<void> { return {}; },
          [](const BytesLeaf&) -> Result<void> { return {}; },
          [](const Ipv6Addr&) -> Result<void> { return {}; },
          [](const PreTokenizedString&) -> Result<void> { return {}; },
      },
      leaf);
}

Result<void> FastFieldsWriter::add_doc_value(uint32_t doc, Field field, Value value) {
  // The bounds check comes first, so an unknown field id is ignored like a field that is not fast.
  if (field.id >= fields_.size() || !fields_[field.id].fast) return {};
  FieldState& state = fields_[field.id];
  // Nested arrays are walked with a stack of iterators, not recursion: a
  // value that is not stored may nest without bound.
  std::vector<ArrayIter> arrays;
  ValueView view = value.as_value();
  for (;;) {
    if (const auto* leaf = std::get_if<ReferenceValueLeaf>(&view)) {
      ZK_CHECK(add_leaf(doc, state, *leaf));
    } else if (const auto* array = std::get_if<ArrayIter>(&view)) {
      arrays.push_back(*array);
    } else {
      // The field's name is one segment whatever its dots; the keys below
      // it split at theirs when the field says so.
      json_path_.clear();
      json_path_.set_expand_dots(false);
      json_path_.push(state.column);
      // Expansion is switched on only after the name is pushed. For a field a.b that expands dots,
      // the key c.d gives the segments a.b, c and d; without expansion it gives a.b and c.d.
      json_path_.set_expand_dots(state.expand_dots);
      ZK_CHECK(record_json_obj(doc, state, std::get<ObjectIter>(view), kJsonDepthBudget));
    }
    // Takes the next element of the innermost array and drops arrays that have run out. For [1,
    // [2, 3], 4] the order is 1, 2, 3, 4: the inner array is popped after 3 and the outer one
    // resumes at 4. An empty array is popped at once, and a single value leaves the stack empty,
    // which ends the loop.
    std::optional<Value> next;
    while (!arrays.empty() && !(next = arrays.back().next())) arrays.pop_back();
    if (!next) return {};
    view = next->as_value();
  }
}

}  // namespace zelkor::quarlen::indexer
