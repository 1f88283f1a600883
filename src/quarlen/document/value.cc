/*
 * Moves values between their forms: parsed JSON, owned trees, borrowed views and serialized node
 * addresses. Value::as_value opens one level of either an owned tree or a compact document node,
 * and ArrayIter and ObjectIter hand out the children as further Values, so readers need not know
 * which form lies beneath. to_owned drives that interface to copy a whole tree. ValueAddr's
 * write_into and deserialize define the list entries which the iterators read in compact
 * documents. Views mostly borrow, so their source must stay alive and unchanged while they are
 * used.
 */
#include "quarlen/document/value.h"

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <map>

#include "quarlen/common/vint.h"
#include "quarlen/document/compact_doc.h"

namespace zelkor::quarlen {

namespace {

// Takes the leaf by value so that the pre-tokenized string can be moved out; borrowed text, facets
// and bytes are copied, which lets the result outlive its source. The last overload covers the
// fixed-width types.
OwnedValue leaf_to_owned(ReferenceValueLeaf leaf) {
  return std::visit(
      detail::Overloaded{
          [](std::monostate) { return OwnedValue(); },
          [](std::string_view s) { return OwnedValue(std::string(s)); },
          [](FacetLeaf f) { return OwnedValue(Facet::from_encoded(std::string(f.encoded))); },
          [](BytesLeaf b) { return OwnedValue(Bytes(b.bytes.begin(), b.bytes.end())); },
          [](PreTokenizedString& p) { return OwnedValue(std::move(p)); },
          [](auto v) { return OwnedValue(v); },
      },
      leaf);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `n` decimal digits at `pos`, or -1.
int digits(std::string_view s, size_t pos, size_t n) {
  // Running past the end also gives -1, which lets the parser ask for fixed positions before it
  // has checked the length.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// 2000 is a leap year, 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table directly.
int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and year 399 of
  // that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0 here. The formula gives the days before a month: 0 for March, 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4, the year in it 369 and the day in it 135080; 4 * 146097 + 135080
  // is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Returns nothing for malformed text, impossible dates and instants outside the i64 nanosecond
// range. "1970-01-01T01:00:00.5+01:00" is 3600 local seconds less an offset of 3600, plus the
// fraction, so 500000000.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // Must come before the separator checks: once the seconds at 17 and 18 have been read, the text
  // is known to hold 19 characters and the indexing below is in range. A second of 60 is refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Relies on the month having been checked above, since it becomes a table index.
  if (day > days_in_month(year, month)) return std::nullopt;
  size_t pos = 19;
  int64_t frac_nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit counts hundreds of millions of nanoseconds, so ".25" gives 200000000 +
    // 50000000.
    int64_t scale = 100000000;
    while (pos < s.size() && is_digit(s[pos])) {
      frac_nanos += (s[pos] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_seconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // The colon is tested last: valid minute digits prove that the text reaches beyond it.
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || s[pos + 3] != ':') return std::nullopt;
    offset_seconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t local_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // 128 bits are needed because a four-digit year can exceed the i64 range, which spans roughly
  // 1677 to 2262; the check then refuses such dates instead of wrapping.
  const __int128 nanos = static_cast<__int128>(local_seconds - offset_seconds) * 1000000000 + frac_nanos;
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(nanos);
}

// Numbers are normalized, timestamp-like strings become date-times and object keys are sorted, so
// the result need not turn back into the same JSON text.
OwnedValue OwnedValue::from_json(const JsonValue& json) {
  switch (json.kind) {
    case JsonValue::Kind::Null: return OwnedValue();
    case JsonValue::Kind::Bool: return OwnedValue(json.boolean);
    case JsonValue::Kind::Signed: return OwnedValue(json.i);
    case JsonValue::Kind::Unsigned:
      // Unsigned numbers that fit become i64, so a number's type does not depend on how the parser
      // classed it: 9223372036854775807 is i64, and 9223372036854775808 stays u64.
      if (json.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return OwnedValue(static_cast<int64_t>(json.u));
      }
      return OwnedValue(json.u);
    case JsonValue::Kind::Float: return OwnedValue(json.f);
    case JsonValue::Kind::String:
      // A timestamp must start with a digit, so other strings skip the parser. A string that fails
      // to parse stays text; one that parses keeps only the instant, not its offset or spelling.
      if (!json.s.empty() && is_digit(json.s[0])) {
        if (auto nanos = parse_rfc3339_nanos(json.s)) return OwnedValue(DateTime::from_timestamp_nanos(*nanos));
      }
      return OwnedValue(json.s);
    case JsonValue::Kind::Array: {
      Array items;
      items.reserve(json.items.size());
      for (const JsonValue& item : json.items) items.push_back(from_json(item));
      return OwnedValue(std::move(items));
    }
    case JsonValue::Kind::Object: {
      // Entries come out in byte order of their keys, and the last duplicate wins:
      // {"b":1,"a":2,"b":3} becomes a = 2, b = 3. The map's keys and pointers borrow from `json`.
      std::map<std::string_view, const JsonValue*> sorted;
      for (const auto& [key, value] : json.members) sorted.insert_or_assign(key, &value);
      Object entries;
      entries.reserve(sorted.size());
      for (const auto& [key, value] : sorted) entries.emplace_back(std::string(key), from_json(*value));
      return OwnedValue(std::move(entries));
    }
  }
  return OwnedValue();
}

// Doubles compare by bit pattern: a NaN equals an identical NaN, while 0.0 and -0.0 differ.
// Different kinds are never equal, so i64 1 is not u64 1.
bool operator==(const OwnedValue& a, const OwnedValue& b) {
  if (a.kind.index() != b.kind.index()) return false;
  if (auto* x = std::get_if<double>(&a.kind)) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b.kind));
  }
  return a.kind == b.kind;
}

ValueView Value::as_value() const {
  if (auto* compact = std::get_if<CompactDocValue>(&v_)) return compact_value_view(*compact->doc, compact->addr);
  const OwnedValue& v = *std::get<const OwnedValue*>(v_);
  return std::visit(
      detail::Overloaded{
          [](std::monostate) -> ValueView { return ReferenceValueLeaf(std::monostate{}); },
          [](const std::string& s) -> ValueView { return ReferenceValueLeaf(std::string_view(s)); },
          [](const PreTokenizedString& p) -> ValueView { return ReferenceValueLeaf(p); },
          [](const Facet& f) -> ValueView { return ReferenceValueLeaf(FacetLeaf{f.encoded()}); },
          [](const Bytes& b) -> ValueView { return ReferenceValueLeaf(BytesLeaf{b}); },
          [](const OwnedValue::Array& a) -> ValueView { return ArrayIter(std::span<const OwnedValue>(a)); },
          [](const OwnedValue::Object& o) -> ValueView {
            return ObjectIter(std::span<const std::pair<std::string, OwnedValue>>(o));
          },
          [](const auto& leaf) -> ValueView { return ReferenceValueLeaf(leaf); },
      },
      v.kind);
}

// A null `doc_` selects the owned form. In the compact form, reading an address also advances
// `list_`; an undecodable entry empties the list, so later calls return nothing as well.
std::optional<Value> ArrayIter::next() {
  if (doc_ == nullptr) {
    if (owned_.empty()) return std::nullopt;
    const OwnedValue& v = owned_.front();
    owned_ = owned_.subspan(1);
    return Value(v);
  }
  if (list_.empty()) return std::nullopt;
  auto addr = ValueAddr::deserialize(list_);
  if (!addr) {
    list_ = {};
    return std::nullopt;
  }
  return Value(CompactDocValue{doc_, *addr});
}

std::optional<std::pair<std::string_view, Value>> ObjectIter::next() {
  if (doc_ == nullptr) {
    if (owned_.empty()) return std::nullopt;
    const auto& [key, value] = owned_.front();
    owned_ = owned_.subspan(1);
    return std::pair<std::string_view, Value>(key, Value(value));
  }
  if (list_.empty()) return std::nullopt;
  auto key_addr = ValueAddr::deserialize(list_);
  // The value's address is read only after the key's, because the first read is what moves the
  // list on to it. A key without a value ends the iteration.
  auto value_addr = key_addr ? ValueAddr::deserialize(list_) : key_addr;
  if (!key_addr || !value_addr) {
    list_ = {};
    return std::nullopt;
  }
  auto key = compact_value_view(*doc_, *key_addr);
  const auto* leaf = std::get_if<ReferenceValueLeaf>(&key);
  const auto* text = leaf ? std::get_if<std::string_view>(leaf) : nullptr;
  // A key must resolve to a text node; anything else ends the iteration like a damaged entry.
  if (text == nullptr) {
    list_ = {};
    return std::nullopt;
  }
  return std::pair<std::string_view, Value>(*text, Value(CompactDocValue{doc_, *value_addr}));
}

// Walks with its own stack instead of recursing. Each frame holds an open container's iterator and
// the part already built; a finished container is placed in its parent, and the last one becomes
// the result.
OwnedValue to_owned(Value value) {
  struct Frame {
    std::variant<ArrayIter, ObjectIter> iter;
    OwnedValue built;
    std::string key;  // of the object entry being converted
  };
  OwnedValue result;
  std::vector<Frame> stack;
  auto place = [&](OwnedValue v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (auto* a = std::get_if<OwnedValue::Array>(&stack.back().built.kind)) {
      a->push_back(std::move(v));
    } else {
      // The key was saved in the parent's frame before the child was opened. Nested objects keep
      // theirs in their own frames, so it is still the right one when the child closes.
      std::get<OwnedValue::Object>(stack.back().built.kind).emplace_back(std::move(stack.back().key), std::move(v));
    }
  };
  auto open = [&](ValueView view) {
    if (auto* leaf = std::get_if<ReferenceValueLeaf>(&view)) {
      place(leaf_to_owned(std::move(*leaf)));
    } else if (auto* a = std::get_if<ArrayIter>(&view)) {
      stack.push_back(Frame{*a, OwnedValue(OwnedValue::Array{}), {}});
    } else {
      stack.push_back(Frame{std::get<ObjectIter>(view), OwnedValue(OwnedValue::Object{}), {}});
    }
  };
  open(value.as_value());
  while (!stack.empty()) {
    Frame& top = stack.back();
    std::optional<Value> child;
    if (auto* a = std::get_if<ArrayIter>(&top.iter)) {
      child = a->next();
    } else if (auto entry = std::get<ObjectIter>(top.iter).next()) {
      top.key = std::string(entry->first);
      child = entry->second;
    }
    if (!child) {
      OwnedValue done = std::move(top.built);
      // Popped before placing, so that `place` finds the parent at the back, or an empty stack for
      // the root.
      stack.pop_back();
      place(std::move(done));
      continue;
    }
    // May reallocate the stack, so `top` must not be used after this call.
    open(child->as_value());
  }
  return result;
}

// One type byte, then the value as a VInt of at most five bytes.
void ValueAddr::write_into(std::vector<uint8_t>& out) const {
  out.push_back(type_id);
  std::array<uint8_t, 5> buf;
  const size_t n = serialize_vint_u32(val, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

// Parses from a copy of the span and advances `in` only on success, so after an error the caller
// still holds the bad entry and must drop it itself.
IoResult<ValueAddr> ValueAddr::deserialize(std::span<const uint8_t>& in) {
  if (in.empty()) return unexpected_eof();
  const uint8_t type_id = in[0];
  if (type_id > kArray) return io_fail(IoErrorKind::InvalidData, fmt::format("Invalid value type id: {}", type_id));
  std::span<const uint8_t> rest = in.subspan(1);
  const VInt addr = ZK_TRY(VInt::deserialize(rest));
  // The VInt may hold more than 32 bits; without this test 4294967296 would be cut to address 0.
  if (addr.val > std::numeric_limits<uint32_t>::max()) {
    return io_fail(IoErrorKind::InvalidData, std::string(kInvalidVInt32));
  }
  in = rest;
  return ValueAddr{type_id, static_cast<uint32_t>(addr.val)};
}

}  // namespace zelkor::quarlen
