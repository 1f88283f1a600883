/*
 * Compares property values, renders them as debugging text and checks them against declared types,
 * each by a switch over the kind. The debugging text grows in one string that a recursive walk
 * appends to, with debug_float laying out numbers and debug_quote escaping strings and map keys.
 * Equality recurses through the containers' own operators. A type check looks at the outermost
 * kind alone and returns a mismatch as text.
 */
#include "model/value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ostream>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zelkor::model {

std::string_view kind_name(ValueKind kind) {
  // Indexed by the kind's number, so the order must stay that of ValueKind; a number past 7 gives
  // "?".
  static constexpr std::array<std::string_view, 8> kNames = {"Null", "Bool",  "Int",  "Float",
                                                             "Text", "Bytes", "List", "Map"};
  auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return a.as_bool() == b.as_bool();
    case ValueKind::Int:
      return a.as_int() == b.as_int();
    case ValueKind::Float:
      return a.as_float() == b.as_float();  // IEEE: NaN != NaN, 0.0 == -0.0
    case ValueKind::Text:
      return a.as_text() == b.as_text();
    case ValueKind::Bytes:
      return a.as_bytes() == b.as_bytes();
    case ValueKind::List:
      // The vectors compare sizes, then come back to this operator pair by pair, so a list holding
      // NaN is unequal even to itself.
      return a.as_list() == b.as_list();
    case ValueKind::Map:
      return a.as_map() == b.as_map();
  }
  // Reached only for a kind outside the eight, such as that of a variant left valueless by an
  // exception.
  return false;
}

namespace {

// Shortest round-trip digits of the value's own width, laid out as a finite
// float always shows: with a decimal point, or in exponent form below 1e-4
// and from 1e16 on.
template <class F>
std::string debug_float_of(F v) {
  // NaN and the infinities must leave first: to_chars writes them without the exponent that the
  // parsing below looks for.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::array<char, 64> buf{};
  // With no precision given, to_chars picks the shortest digits that round-trip for F. Scientific
  // form separates digits from scale: 1234.5 becomes 1.2345e+03, hence digits 12345 and exp 3.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string mant(sci.substr(0, epos));
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  F mag = std::fabs(v);
  // Rebuilt from the digits because to_chars pads and signs its exponent: 1e-05 becomes 1e-5,
  // 1.5e+16 becomes 1.5e16.
  if (mag < F(1e-4) || mag >= F(1e16)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
    return out;
  }
  // 0.00123 has digits 123 and exp -3, so two zeros go after the point.
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1200 has digits 12 and exp 3, so two zeros fill up the whole part before ".0" is added.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    // 123.45 has digits 12345 and exp 2, so the point goes after the third digit.
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

void debug_into(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "Null";
      return;
    case ValueKind::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case ValueKind::Int:
      out += fmt::format("Int({})", v.as_int());
      return;
    case ValueKind::Float:
      out += "Float(" + debug_float(v.as_float()) + ")";
      return;
    case ValueKind::Text:
      out += "Text(" + debug_quote(v.as_text()) + ")";
      return;
    case ValueKind::Bytes: {
      out += "Bytes([";
      bool first = true;
      for (char c : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        // Without the cast, byte 0xFF would print as -1 instead of 255 where char is signed.
        out += std::to_string(static_cast<uint8_t>(c));
      }
      out += "])";
      return;
    }
    case ValueKind::List: {
      out += "List([";
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        debug_into(item, out);
      }
      out += "])";
      return;
    }
    case ValueKind::Map: {
      out += "Map({";
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(k);
        out += ": ";
        debug_into(item, out);
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

// Separate overloads keep each width: 0.1f shows as 0.1, while widened to double it would show as
// 0.10000000149011612.
std::string debug_float(double v) { return debug_float_of(v); }
std::string debug_float(float v) { return debug_float_of(v); }

// Characters a debug text shows as \u{..}: combining marks (they would
// fuse with the quote or the character before them) and everything that does
// not print: controls, format characters, private use, unassigned code
// points, and separators other than the plain space.
static bool escaped_in_debug(UChar32 c) {
  // Asked before the category, since nonspacing marks would fall to the default below and count as
  // printable.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    int64_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);  // c < 0 for bytes that are not UTF-8
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c >= 0 && (c < 0x20 || c >= 0x7f) && escaped_in_debug(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      // Printable, or bytes that are not UTF-8 (no text value holds them),
      // copied as they are.
      out.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
    }
  }
  out += "\"";
  return out;
}

std::string Value::debug() const {
  std::string out;
  debug_into(*this, out);
  return out;
}

std::string debug_optional(const Value* v) {
  // A null pointer means no value at all; a present Null gives Some(Null).
  if (v == nullptr) return "None";
  return "Some(" + v->debug() + ")";
}

std::expected<void, std::string> Value::type_check(std::string_view name,
                                                   std::string_view declared_type,
                                                   bool nullable) const {
  bool ok = false;
  switch (kind()) {
    case ValueKind::Null:
      // For Null the flag alone decides; the declared type is not looked at.
      if (nullable) return {};
      return std::unexpected(fmt::format("property '{}' is not nullable but got Null", name));
    case ValueKind::Bool:
      ok = declared_type == "Bool";
      break;
    case ValueKind::Int:
      // An integer may stand where Float is declared, but not the reverse; the value itself stays
      // an Int.
      ok = declared_type == "Int" || declared_type == "Float";
      break;
    case ValueKind::Float:
      ok = declared_type == "Float";
      break;
    case ValueKind::Text:
      // Only the kind counts here: the string is not parsed as Json or as a DateTime.
      ok = declared_type == "Text" || declared_type == "Json" || declared_type == "DateTime";
      break;
    case ValueKind::Bytes:
      ok = declared_type == "Bytes";
      break;
    case ValueKind::List:
      ok = declared_type == "List";
      break;
    case ValueKind::Map:
      ok = declared_type == "Map" || declared_type == "Json";
      break;
  }
  if (ok) return {};
  return std::unexpected(fmt::format("property '{}' type mismatch: expected {}, got {}", name,
                                     declared_type, kind_name(kind())));
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.debug(); }

}  // namespace zelkor::model
