/*
 * Turns typed values into term bytes and turns those bytes back into readable text. The factories
 * first bring a value into a form whose byte order matches its value order, then set the field,
 * the type code and the value bytes. Setting the type empties the term, so it has to happen before
 * bytes are appended. Printing goes the other way: the code byte picks the decoder, and a JSON
 * term decodes its leaf as a nested value.
 */
#include "quarlen/schema/term.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/bytes.h"
#include "quarlen/common/debug_text.h"
#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

[[noreturn]] void invalid_type_code() {
  std::fputs("The term has an invalid type code\n", stderr);
  std::abort();
}

// Any length other than 8 gives nullopt, so a short value prints as empty text instead of being
// read past its end.
std::optional<uint64_t> be_u64(std::string_view v) {
  if (v.size() != 8) return std::nullopt;
  return common::get_u64_be(v.data());
}

// Shortest round-trip text, always showing that it is a float.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A text of digits alone, such as 3, becomes 3.0; the n in the search set leaves inf and nan as
  // they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The value part of a printed term (step 3), empty when the bytes do not fit.
std::string debug_value(Type typ, std::string_view v) {
  switch (typ) {
    case Type::Str:
      return is_valid_utf8(v) ? debug_quoted(v) : std::string();
    case Type::U64:
      if (auto u = be_u64(v)) return fmt::format("{}", *u);
      return {};
    case Type::I64:
      if (auto u = be_u64(v)) return fmt::format("{}", u64_to_i64(*u));
      return {};
    case Type::F64:
      if (auto u = be_u64(v)) return float_text(u64_to_f64(*u));
      return {};
    case Type::Bool:
      if (auto u = be_u64(v)) return *u != 0 ? "true" : "false";
      return {};
    case Type::Date:
      if (auto u = be_u64(v)) return DateTime::from_timestamp_nanos(u64_to_i64(*u)).debug();
      return {};
    case Type::Facet:
      return is_valid_utf8(v) ? Facet::from_encoded(std::string(v)).to_string() : std::string();
    case Type::Bytes: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{}", static_cast<unsigned char>(v[i]));
      }
      out.push_back(']');
      return out;
    }
    case Type::IpAddr: {
      // inet_ntop takes no input length and reads 16 bytes, so the size must be checked first.
      if (v.size() != 16) return {};
      char buf[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, v.data(), buf, sizeof buf) == nullptr) return {};
      return buf;
    }
    case Type::Json: {
      size_t end = v.find('\0');
      if (end == std::string_view::npos) return {};
      std::string path(v.substr(0, end));
      if (!is_valid_utf8(path)) return {};
      for (char& c : path) {
        if (c == '\x01') c = '.';
      }
      std::string out = "path=" + path + ", ";
      std::string_view leaf = v.substr(end + 1);
      // The leaf has its own code byte, which typ() reads, hence the test for empty. The recursion
      // ends because each leaf is shorter than its parent. Value bytes a 01 b 00 s h i print as
      // path=a.b, then the type and the quoted text hi.
      if (!leaf.empty()) out += ValueBytes(leaf).debug_value_bytes();
      return out;
    }
  }
  return {};
}

}  // namespace

uint64_t f64_to_u64(double v) {
  // Negative doubles grow in magnitude as their bits grow, so inverting them reverses their order
  // and also clears the top bit, below all non-negative ones. -2.0 gives 3FFFFFFFFFFFFFFF, -1.0
  // gives 400FFFFFFFFFFFFF and 1.0 gives BFF0000000000000. -0.0 and 0.0 get different codes, so
  // they are different terms.
  auto bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) == 0 ? bits | kSignBit : ~bits;
}

double u64_to_f64(uint64_t v) {
  // A set top bit marks a value that was not negative, the reverse of the IEEE sign.
  return std::bit_cast<double>((v & kSignBit) != 0 ? v & ~kSignBit : ~v);
}

Type ValueBytes::typ() const {
  auto t = type_from_code(static_cast<uint8_t>(bytes_[0]));
  if (!t) invalid_type_code();
  return *t;
}

std::string ValueBytes::debug_value_bytes() const {
  Type t = typ();
  return fmt::format("type={}, ", type_name(t)) + debug_value(t, value_bytes());
}

Term Term::with_capacity(size_t n) {
  Term t;
  t.bytes_.reserve(n + 1);
  // value_bytes() skips one byte and throws on an empty string, so a code byte must be present
  // from the start.
  t.bytes_.push_back('\0');
  return t;
}

void Term::set_type(Type t) {
  bytes_.clear();
  bytes_.push_back(static_cast<char>(t));
}

namespace {
Term typed(Field field, Type t, std::string_view value) {
  Term term = Term::with_capacity(value.size());
  term.set_field(field);
  term.set_type(t);
  term.append_bytes(value);
  return term;
}
Term typed_u64(Field field, Type t, uint64_t v) {
  std::string b;
  common::put_u64_be(b, v);
  return typed(field, t, b);
}
}  // namespace

Term Term::from_field_text(Field field, std::string_view text) { return typed(field, Type::Str, text); }
Term Term::from_field_u64(Field field, uint64_t v) { return typed_u64(field, Type::U64, v); }
// Flipping the sign bit puts negatives first: -1 becomes 7FFFFFFFFFFFFFFF and 0 becomes
// 8000000000000000.
Term Term::from_field_i64(Field field, int64_t v) { return typed_u64(field, Type::I64, i64_to_u64(v)); }
Term Term::from_field_f64(Field field, double v) { return typed_u64(field, Type::F64, f64_to_u64(v)); }
Term Term::from_field_bool(Field field, bool v) { return typed_u64(field, Type::Bool, v ? 1 : 0); }
Term Term::from_field_date(Field field, DateTime v) {
  return typed_u64(field, Type::Date, i64_to_u64(v.into_timestamp_nanos()));
}
Term Term::from_facet(Field field, const Facet& facet) { return typed(field, Type::Facet, facet.encoded()); }
Term Term::from_field_bytes(Field field, std::string_view bytes) { return typed(field, Type::Bytes, bytes); }
Term Term::from_field_ip_addr(Field field, const Ipv6Octets& addr) {
  return typed(field, Type::IpAddr, std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()));
}

std::optional<std::string> Term::get_json_path() const {
  if (typ() != Type::Json) return std::nullopt;
  std::string_view v = value_bytes();
  size_t end = v.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  // Segments stay joined by 0x01 here, while debug_value() shows them with dots.
  return std::string(v.substr(0, end));
}

std::string Term::get_full_path(const Schema& schema) const {
  std::string out = schema.get_field_name(field_);
  if (auto path = get_json_path()) out += "." + *path;
  return out;
}

std::string Term::debug() const {
  return fmt::format("Term(field={}, ", field_.id) + value().debug_value_bytes() + ")";
}

}  // namespace zelkor::quarlen
