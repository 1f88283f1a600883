#pragma once
// Reading of the text engine's JSON records (schema, options, index metadata,
// pre-tokenized text). A document is parsed into a tree that keeps every
// object member in document order, repeated keys included, so the record
// readers can refuse a repeated field ("duplicate field `{}`") instead of
// silently keeping one of the two values.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"  // ZK_TRY for JsonResult

namespace zelkor::quarlen {

// A JSON reading failure: the message is what the caller reports.
struct JsonError {
  std::string message;
  // Error("message"), the diagnostic form embedded in wrapping messages.
  std::string debug() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

struct JsonValue {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t i = 0;   // Signed: negative integers only
  uint64_t u = 0;  // Unsigned: non-negative integers
  double f = 0;
  std::string s;
  std::vector<JsonValue> items;                           // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in document order

  bool is_null() const { return kind == Kind::Null; }

  // Declared here and defaulted below, where JsonValue is complete: clang
  // instantiates the member vectors' destructors at an implicit
  // declaration, while std::pair<std::string, JsonValue> is still incomplete.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

// Parses one JSON value; only white space may follow it. Nesting deeper than
// kMaxJsonDepth is refused rather than risking the stack.
inline constexpr size_t kMaxJsonDepth = 128;
JsonResult<JsonValue> parse_json(std::string_view text);

// The reader's standard messages.
JsonError invalid_type(const JsonValue& v, std::string_view expected);
JsonError invalid_value(const JsonValue& v, std::string_view expected);
JsonError invalid_length(size_t len, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
// "unknown variant `{}`, expected one of `a`, `b`"
JsonError unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);

// The members of a record, one slot per known key in the order given; a slot
// stays null when its key is absent. Keys are compared exactly, other keys
// are skipped whatever their value, and a known key given twice is refused.
// A value that is not an object is refused with invalid_type(`what`).
JsonResult<std::vector<const JsonValue*>> struct_members(
    const JsonValue& v, std::string_view what, std::initializer_list<std::string_view> keys);

// Typed reads of one member value; `absent` is returned for a missing slot
// where the caller passes one, otherwise a missing slot is missing_field.
JsonResult<bool> read_bool(const JsonValue* v, std::string_view name);
JsonResult<bool> read_bool_or(const JsonValue* v, bool absent);
JsonResult<std::string> read_string(const JsonValue* v, std::string_view name);
// An integer in [0, max]; `type` names the range in messages ("u32").
JsonResult<uint64_t> read_uint(const JsonValue* v, std::string_view name, uint64_t max,
                               std::string_view type);

}  // namespace zelkor::quarlen
