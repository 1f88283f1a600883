/*
 * Translates field types between their JSON form and typed options, and answers what a field does
 * with its values. from_json finds the tag in kKinds, and read_options then builds the options
 * record belonging to that kind; options_json writes the record back out. The predicates visit the
 * options variant, so their answers depend on the record's type and flags, not on the kind.
 * Nothing here changes after construction, and the table is constant.
 */
#include "quarlen/schema/field_type.h"

#include <array>

namespace zelkor::quarlen {

using ojson = nlohmann::ordered_json;

namespace {

// Ties a kind to its JSON tag and to the type code of its terms.
struct KindInfo {
  FieldType::Kind kind;
  std::string_view tag;
  Type value_type;
};

// Rows must stay in the order of FieldType::Kind, because tag() and value_type() use the kind's
// number as an index here. A new kind needs its row at the matching position, and its tag in the
// list that from_json reports.
constexpr std::array<KindInfo, 10> kKinds = {{
    {FieldType::Kind::Str, "text", Type::Str},
    {FieldType::Kind::U64, "u64", Type::U64},
    {FieldType::Kind::I64, "i64", Type::I64},
    {FieldType::Kind::F64, "f64", Type::F64},
    {FieldType::Kind::Bool, "bool", Type::Bool},
    {FieldType::Kind::Date, "date", Type::Date},
    {FieldType::Kind::Facet, "facet", Type::Facet},
    {FieldType::Kind::Bytes, "bytes", Type::Bytes},
    {FieldType::Kind::JsonObject, "json_object", Type::Json},
    {FieldType::Kind::IpAddr, "ip_addr", Type::IpAddr},
}};

// Only an absent member defaults to Basic. A JSON null is a value that is not a string, so it is
// refused, unlike a null "indexing".
JsonResult<IndexRecordOption> read_record(const JsonValue* v) {
  if (v == nullptr) return IndexRecordOption::Basic;
  if (v->kind != JsonValue::Kind::String) return std::unexpected(invalid_type(*v, "variant identifier"));
  for (auto o : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                 IndexRecordOption::WithFreqsAndPositions}) {
    if (v->s == json_name(o)) return o;
  }
  return std::unexpected(unknown_variant(v->s, {"basic", "freq", "position"}));
}

// "indexing": an object, or null / absent for a field that is not indexed.
JsonResult<std::optional<TextFieldIndexing>> read_indexing(const JsonValue* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto m = ZK_TRY(struct_members(*v, "struct TextFieldIndexing", {"record", "fieldnorms", "tokenizer"}));
  TextFieldIndexing out;
  out.record = ZK_TRY(read_record(m[0]));
  out.fieldnorms = ZK_TRY(read_bool_or(m[1], true));
  // When the member is absent, the struct's own initializer, "default", stays in place.
  if (m[2] != nullptr) out.tokenizer = ZK_TRY(read_string(m[2], "tokenizer"));
  return out;
}

// Accepts a boolean or an object naming a tokenizer, and reads an absent member as disabled.
// Whatever else fails to fit, null included, gives the same error, since no single variant can be
// blamed.
JsonResult<FastFieldTextOptions> read_fast_text(const JsonValue* v) {
  if (v == nullptr) return FastFieldTextOptions{};
  if (v->kind == JsonValue::Kind::Bool) return FastFieldTextOptions::is_enabled(v->boolean);
  JsonError no_variant{"data did not match any variant of untagged enum FastFieldTextOptions"};
  if (v->kind != JsonValue::Kind::Object) return std::unexpected(no_variant);
  const JsonValue* name = nullptr;
  // The members are walked to the end, so that a second "with_tokenizer" is noticed. Other keys
  // are ignored, but an object without the wanted key still fails below.
  for (const auto& [key, value] : v->members) {
    if (key != "with_tokenizer") continue;
    if (name != nullptr) return std::unexpected(no_variant);  // a repeated key matches no variant
    name = &value;
  }
  if (name == nullptr || name->kind != JsonValue::Kind::String) return std::unexpected(no_variant);
  return FastFieldTextOptions::enabled_with_tokenizer(name->s);
}

ojson indexing_json(const TextFieldIndexing& ix) {
  ojson o = ojson::object();
  o["record"] = json_name(ix.record);
  o["fieldnorms"] = ix.fieldnorms;
  o["tokenizer"] = ix.tokenizer;
  return o;
}

// The tokenizer decides the form: with one, the object is written and the enabled flag is left
// out, because read_fast_text turns that object back into an enabled option. Without one, a plain
// true or false is enough.
ojson fast_json(const FastFieldTextOptions& f) {
  if (f.with_tokenizer) {
    ojson o = ojson::object();
    o["with_tokenizer"] = *f.with_tokenizer;
    return o;
  }
  return f.enabled;
}

// Numeric and bytes fields: "fieldnorms" null or absent takes "indexed".
JsonResult<bool> read_fieldnorms_or_indexed(const JsonValue* v, bool indexed) {
  // Null is caught here so that it takes the value of "indexed", just as an absent member does.
  if (v == nullptr || v->is_null()) return indexed;
  return read_bool_or(v, indexed);
}

// The members in m follow the order of the names passed to struct_members, and an absent one is a
// null pointer. Changing a list of names therefore means renumbering the indexes below it. Each
// case must return the options type that the FieldType factories pair with that kind.
JsonResult<FieldType::Options> read_options(FieldType::Kind kind, const JsonValue& v) {
  using K = FieldType::Kind;
  switch (kind) {
    case K::Str: {
      auto m = ZK_TRY(struct_members(v, "struct TextOptions", {"indexing", "stored", "fast", "coerce"}));
      TextOptions o;
      o.indexing = ZK_TRY(read_indexing(m[0]));
      o.stored = ZK_TRY(read_bool_or(m[1], false));
      o.fast = ZK_TRY(read_fast_text(m[2]));
      o.coerce = ZK_TRY(read_bool_or(m[3], false));
      return o;
    }
    case K::U64:
    case K::I64:
    case K::F64:
    case K::Bool: {
      auto m = ZK_TRY(struct_members(v, "struct NumericOptionsDeser",
                                          {"indexed", "fieldnorms", "fast", "stored", "coerce"}));
      NumericOptions o;
      o.indexed = ZK_TRY(read_bool(m[0], "indexed"));
      // "indexed" has to be read before this line, as it supplies the fallback: {"indexed": true,
      // "stored": false} gives fieldnorms true, and with indexed false it gives false.
      o.fieldnorms = ZK_TRY(read_fieldnorms_or_indexed(m[1], o.indexed));
      o.fast = ZK_TRY(read_bool_or(m[2], false));
      o.stored = ZK_TRY(read_bool(m[3], "stored"));
      o.coerce = ZK_TRY(read_bool_or(m[4], false));
      return o;
    }
    case K::Date: {
      auto m = ZK_TRY(struct_members(v, "struct DateOptions",
                                          {"indexed", "fieldnorms", "fast", "stored", "precision"}));
      DateOptions o;
      o.indexed = ZK_TRY(read_bool(m[0], "indexed"));
      // Dates do not derive this flag from "indexed", as numeric and bytes fields do.
      o.fieldnorms = ZK_TRY(read_bool(m[1], "fieldnorms"));
      o.fast = ZK_TRY(read_bool_or(m[2], false));
      o.stored = ZK_TRY(read_bool(m[3], "stored"));
      // An absent precision leaves the record at Seconds.
      if (m[4] != nullptr) o.precision = ZK_TRY(read_precision(*m[4]));
      return o;
    }
    case K::Facet: {
      auto m = ZK_TRY(struct_members(v, "struct FacetOptions", {"stored"}));
      FacetOptions o;
      o.stored = ZK_TRY(read_bool(m[0], "stored"));
      return o;
    }
    case K::Bytes: {
      auto m = ZK_TRY(struct_members(v, "struct BytesOptionsDeser",
                                          {"indexed", "fieldnorms", "fast", "stored"}));
      BytesOptions o;
      o.indexed = ZK_TRY(read_bool(m[0], "indexed"));
      // Same fallback as for numeric fields, so "indexed" again comes first.
      o.fieldnorms = ZK_TRY(read_fieldnorms_or_indexed(m[1], o.indexed));
      o.fast = ZK_TRY(read_bool(m[2], "fast"));
      o.stored = ZK_TRY(read_bool(m[3], "stored"));
      return o;
    }
    case K::JsonObject: {
      auto m = ZK_TRY(struct_members(v, "struct JsonObjectOptions",
                                          {"stored", "indexing", "fast", "expand_dots_enabled"}));
      JsonObjectOptions o;
      o.stored = ZK_TRY(read_bool(m[0], "stored"));
      o.indexing = ZK_TRY(read_indexing(m[1]));
      // Needs its own check, because read_fast_text would quietly take an absent member as
      // disabled. Text fields allow that; JSON object fields do not.
      if (m[2] == nullptr) return std::unexpected(missing_field("fast"));
      o.fast = ZK_TRY(read_fast_text(m[2]));
      o.expand_dots_enabled = ZK_TRY(read_bool_or(m[3], false));
      return o;
    }
    case K::IpAddr: {
      auto m = ZK_TRY(struct_members(v, "struct IpAddrOptions",
                                          {"fast", "stored", "indexed", "fieldnorms"}));
      IpAddrOptions o;
      o.fast = ZK_TRY(read_bool(m[0], "fast"));
      o.stored = ZK_TRY(read_bool(m[1], "stored"));
      o.indexed = ZK_TRY(read_bool(m[2], "indexed"));
      o.fieldnorms = ZK_TRY(read_bool(m[3], "fieldnorms"));
      return o;
    }
  }
  // Reached only by a kind outside the enumeration, since each case above returns.
  return std::unexpected(JsonError{"unknown field type"});
}

}  // namespace

// Compares the byte with the codes in the table, so that an arbitrary byte is never cast to Type
// unchecked: 's' gives Str, while 'x' matches no row and gives nothing.
std::optional<Type> type_from_code(uint8_t code) {
  for (const auto& k : kKinds) {
    if (static_cast<uint8_t>(k.value_type) == code) return k.value_type;
  }
  return std::nullopt;
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Str: return "Str";
    case Type::U64: return "U64";
    case Type::I64: return "I64";
    case Type::F64: return "F64";
    case Type::Bool: return "Bool";
    case Type::Date: return "Date";
    case Type::Facet: return "Facet";
    case Type::Bytes: return "Bytes";
    case Type::Json: return "Json";
    case Type::IpAddr: return "IpAddr";
  }
  return "?";
}

std::string_view json_name(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::Basic: return "basic";
    case IndexRecordOption::WithFreqs: return "freq";
    case IndexRecordOption::WithFreqsAndPositions: return "position";
  }
  return "basic";
}

// A direct index without a search, valid only while the table keeps the enumeration's order.
std::string_view FieldType::tag() const { return kKinds[static_cast<size_t>(kind_)].tag; }

Type FieldType::value_type() const { return kKinds[static_cast<size_t>(kind_)].value_type; }

// The final branch covers numeric, date, bytes and IP address options, so a new options type must
// have an "indexed" member or get a branch of its own.
bool FieldType::is_indexed() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
          return o.indexing.has_value();
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          // FacetOptions carries no such flag; facets are indexed unconditionally.
          return true;
        } else {
          return o.indexed;
        }
      },
      options_);
}

bool FieldType::is_fast() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
          // On when either the flag or a tokenizer is set.
          return o.fast.is_on();
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          return true;
        } else {
          return o.fast;
        }
      },
      options_);
}

// The rule differs by options type. With indexed false and fieldnorms true, a numeric or date
// field answers false, but a bytes or IP address field answers true. Text fields need indexing
// options before their flag counts.
bool FieldType::has_fieldnorms() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions>) {
          return o.indexing && o.indexing->fieldnorms;
        } else if constexpr (std::is_same_v<T, NumericOptions> || std::is_same_v<T, DateOptions>) {
          return o.indexed && o.fieldnorms;
        } else if constexpr (std::is_same_v<T, BytesOptions> || std::is_same_v<T, IpAddrOptions>) {
          return o.fieldnorms;  // the flag alone, indexed or not
        } else {
          return false;  // facets and JSON objects
        }
      },
      options_);
}

// ordered_json keeps insertion order, so the order of the assignments is the key order of the
// output, and moving a line changes the written text.
ojson FieldType::options_json() const {
  ojson o = ojson::object();
  std::visit(
      [&o](const auto& opt) {
        using T = std::decay_t<decltype(opt)>;
        if constexpr (std::is_same_v<T, TextOptions>) {
          // Text fields leave the key out when not indexed, whereas JSON object fields below write
          // null. read_indexing takes both as not indexed.
          if (opt.indexing) o["indexing"] = indexing_json(*opt.indexing);
          o["stored"] = opt.stored;
          o["fast"] = fast_json(opt.fast);
          // Written only when true; on reading, absence means false.
          if (opt.coerce) o["coerce"] = true;
        } else if constexpr (std::is_same_v<T, NumericOptions>) {
          o["indexed"] = opt.indexed;
          o["fieldnorms"] = opt.fieldnorms;
          o["fast"] = opt.fast;
          o["stored"] = opt.stored;
          if (opt.coerce) o["coerce"] = true;
        } else if constexpr (std::is_same_v<T, DateOptions>) {
          o["indexed"] = opt.indexed;
          o["fieldnorms"] = opt.fieldnorms;
          o["fast"] = opt.fast;
          o["stored"] = opt.stored;
          o["precision"] = json_name(opt.precision);
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          o["stored"] = opt.stored;
        } else if constexpr (std::is_same_v<T, BytesOptions>) {
          o["indexed"] = opt.indexed;
          o["fieldnorms"] = opt.fieldnorms;
          o["fast"] = opt.fast;
          o["stored"] = opt.stored;
        } else if constexpr (std::is_same_v<T, JsonObjectOptions>) {
          o["stored"] = opt.stored;
          o["indexing"] = opt.indexing ? indexing_json(*opt.indexing) : ojson(nullptr);
          o["fast"] = fast_json(opt.fast);
          o["expand_dots_enabled"] = opt.expand_dots_enabled;
        } else {
          o["fast"] = opt.fast;
          o["stored"] = opt.stored;
          o["indexed"] = opt.indexed;
          o["fieldnorms"] = opt.fieldnorms;
        }
      },
      options_);
  return o;
}

// The tag selects both the kind and the reader of the options, which keeps the stored variant in
// step with the kind. U64, i64, f64 and bool share NumericOptions, so the kind alone tells them
// apart. An error in the options is returned as it is.
JsonResult<FieldType> FieldType::from_json(const JsonValue& tag, const JsonValue& options) {
  if (tag.kind != JsonValue::Kind::String) return std::unexpected(invalid_type(tag, "variant identifier"));
  for (const auto& k : kKinds) {
    if (k.tag == tag.s) return FieldType(k.kind, ZK_TRY(read_options(k.kind, options)));
  }
  return std::unexpected(unknown_variant(
      tag.s, {"text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"}));
}

}  // namespace zelkor::quarlen
