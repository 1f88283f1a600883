#pragma once
// Value: a property value of one of eight kinds. The kind numbers are the tag
// bytes of the record encoding. A copy is deep.
//
// Equality is structural: different kinds are never equal (Int 1 is not
// Float 1.0), floats compare by IEEE equality (NaN equals nothing, 0.0 equals
// -0.0), maps by size then pairwise in key order. No ordering is defined.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelkor::model {

enum class ValueKind : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  Text = 4,
  Bytes = 5,
  List = 6,
  Map = 7,
};

// "Null", "Bool", "Int", "Float", "Text", "Bytes", "List", "Map".
std::string_view kind_name(ValueKind kind);

class Value {
 public:
  using List = std::vector<Value>;
  // Keys unique, in ascending byte order (std::string compares as unsigned
  // bytes).
  using Map = std::map<std::string, Value>;

  Value() = default;  // Null

  static Value null() { return Value(); }
  static Value boolean(bool v) { return Value(std::in_place_index<1>, v); }
  static Value integer(int64_t v) { return Value(std::in_place_index<2>, v); }
  static Value floating(double v) { return Value(std::in_place_index<3>, v); }
  static Value text(std::string v) { return Value(std::in_place_index<4>, std::move(v)); }
  static Value bytes(std::string v) { return Value(std::in_place_index<5>, std::move(v)); }
  static Value list(List v) { return Value(std::in_place_index<6>, std::move(v)); }
  static Value map(Map v) { return Value(std::in_place_index<7>, std::move(v)); }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }

  // Pointer to the payload when the value is of that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<1>(&v_); }
  const int64_t* if_int() const { return std::get_if<2>(&v_); }
  const double* if_float() const { return std::get_if<3>(&v_); }
  const std::string* if_text() const { return std::get_if<4>(&v_); }
  const std::string* if_bytes() const { return std::get_if<5>(&v_); }
  const List* if_list() const { return std::get_if<6>(&v_); }
  const Map* if_map() const { return std::get_if<7>(&v_); }
  List* if_list() { return std::get_if<6>(&v_); }
  Map* if_map() { return std::get_if<7>(&v_); }

  // Payload access; the caller has checked kind() (wrong kind throws
  // std::bad_variant_access, a programming error).
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_text() const { return std::get<4>(v_); }
  const std::string& as_bytes() const { return std::get<5>(v_); }
  const List& as_list() const { return std::get<6>(v_); }
  const Map& as_map() const { return std::get<7>(v_); }

  // Replace the value in place, building no temporary Value: for decoders
  // that fill a value where it is kept.
  void assign_bool(bool v) { v_.emplace<1>(v); }
  void assign_int(int64_t v) { v_.emplace<2>(v); }
  void assign_float(double v) { v_.emplace<3>(v); }
  // (An empty string first, which cannot throw, so no temporary variant is
  // built and moved in.)
  void assign_text(std::string_view v) { v_.emplace<4>().assign(v); }
  void assign_bytes(std::string_view v) { v_.emplace<5>().assign(v); }

  // Debugging text: Null, Bool(true), Int(1), Float(1.0), Text("a\"b"),
  // Bytes([1, 2]), List([Int(1), Null]), Map({"k": Int(1)}). Equal values give
  // equal texts; different kinds never give the same text.
  std::string debug() const;

  // Checks this value against a declared property type. Success, or the
  // mismatch text, which the caller wraps in its own error:
  //   "property '{name}' is not nullable but got Null"
  //   "property '{name}' type mismatch: expected {declared}, got {Kind}"
  std::expected<void, std::string> type_check(std::string_view name, std::string_view declared_type,
                                              bool nullable) const;
  // Same, reading the `name`, `declared_type` and `nullable` of a schema
  // property declaration.
  template <class Property>
  std::expected<void, std::string> type_check(const Property& p) const {
    return type_check(p.name, p.declared_type, p.nullable);
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  std::variant<std::monostate, bool, int64_t, double, std::string, std::string, List, Map> v_;
};

using ValueMap = Value::Map;

// "None", or "Some(" + debug + ")".
std::string debug_optional(const Value* v);

// A float as debug texts show it: shortest digits that read back to the same
// value at its own width, always with a decimal point or an exponent (1.0,
// 0.1, 1e-5, 1e16), NaN, inf and -inf.
std::string debug_float(double v);
std::string debug_float(float v);

// Rust-style quoted string with backslash escapes, as used in debug texts.
std::string debug_quote(std::string_view text);

std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace zelkor::model
