#pragma once
// The ten field types of a text schema, their options records with defaults,
// the value type each gives its terms, and the JSON form of the options (the
// "options" of a schema entry in meta.json).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quarlen/schema/date_time.h"
#include "quarlen/schema/json_read.h"

namespace zelkor::quarlen {

// The value type of a field and of a term: its one-byte code.
enum class Type : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

// The type of a code byte; nothing for any byte but the ten codes.
std::optional<Type> type_from_code(uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
std::string_view type_name(Type t);

// How much the postings of a text field record; ordered by detail.
enum class IndexRecordOption : uint8_t { Basic = 0, WithFreqs = 1, WithFreqsAndPositions = 2 };
inline bool has_freq(IndexRecordOption o) { return o != IndexRecordOption::Basic; }
inline bool has_positions(IndexRecordOption o) { return o == IndexRecordOption::WithFreqsAndPositions; }
// "basic", "freq", "position".
std::string_view json_name(IndexRecordOption o);

struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";  // an analyzer name of the tokenizer registry
  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// Either enabled or not (`with_tokenizer` empty), or enabled with the
// analyzer that normalizes each value first.
struct FastFieldTextOptions {
  bool enabled = false;
  std::optional<std::string> with_tokenizer;

  static FastFieldTextOptions is_enabled(bool on) { return {on, std::nullopt}; }
  static FastFieldTextOptions enabled_with_tokenizer(std::string name) { return {true, std::move(name)}; }
  bool is_on() const { return enabled || with_tokenizer.has_value(); }
  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;  // absent: not indexed
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// u64, i64, f64 and bool fields.
struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DateTimePrecision precision = DateTimePrecision::Seconds;
  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

struct FacetOptions {
  bool stored = false;
  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;  // its tokenizer applies to the text leaves
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;  // a dot inside a key separates path segments
  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

class FieldType {
 public:
  // In tag order; the number is the variant's position.
  enum class Kind : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;

  static FieldType str(TextOptions o) { return {Kind::Str, std::move(o)}; }
  static FieldType u64(NumericOptions o) { return {Kind::U64, o}; }
  static FieldType i64(NumericOptions o) { return {Kind::I64, o}; }
  static FieldType f64(NumericOptions o) { return {Kind::F64, o}; }
  static FieldType boolean(NumericOptions o) { return {Kind::Bool, o}; }
  static FieldType date(DateOptions o) { return {Kind::Date, o}; }
  static FieldType facet(FacetOptions o) { return {Kind::Facet, o}; }
  static FieldType bytes(BytesOptions o) { return {Kind::Bytes, o}; }
  static FieldType json_object(JsonObjectOptions o) { return {Kind::JsonObject, std::move(o)}; }
  static FieldType ip_addr(IpAddrOptions o) { return {Kind::IpAddr, o}; }

  Kind kind() const { return kind_; }
  const Options& options() const { return options_; }
  // "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr".
  std::string_view tag() const;
  Type value_type() const;

  // Values become terms: text and JSON fields with indexing options, facets
  // always, the others by their indexed flag.
  bool is_indexed() const;
  // Values go to the columnar store: text and JSON fields with their fast
  // option on, facets always, the others by their fast flag.
  bool is_fast() const;
  // Whether the indexing pipeline records field norms for this field.
  bool has_fieldnorms() const;
  // Values go to the document store.
  bool is_stored() const {
    return std::visit([](const auto& o) { return o.stored; }, options_);
  }

  // The options record in the writer's form and key order.
  nlohmann::ordered_json options_json() const;
  // Reads the options of the type named by `tag`; an unknown tag is refused
  // with the unknown-variant message listing the ten tags in order.
  static JsonResult<FieldType> from_json(const JsonValue& tag, const JsonValue& options);

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  FieldType(Kind kind, Options options) : kind_(kind), options_(std::move(options)) {}
  Kind kind_;
  Options options_;
};

}  // namespace zelkor::quarlen
