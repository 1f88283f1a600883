// Range and term queries end to end against a brute-force model: random
// schemas with fast fields of every type (indexed or not) and a JSON field
// (fast, indexed or both; dot expansion on or off; keys holding dots;
// arrays of leaves and of objects), documents added through the index
// writer over several commits on a memory budget that cuts segments within
// a commit (after every document, or every few tens) or on the default
// one, deletes by an indexed id and by a value of a field that is only
// fast, merges by the log merge policy and by explicit merge operations
// (sources in shuffled order, with and without deletes). After every step
// random ranges (included, excluded and open ends) over every field and
// JSON path, and term queries, must return exactly the model's live
// documents, and every fast-field column of every segment (typed fields
// and JSON paths) reads back the model's values in document order; again
// after reopening.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/support/fast_columns.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/indexer/log_merge_policy.h"
#include "quarlen/indexer/merge_operation.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/query/range_bounds.h"
#include "quarlen/query/range_query.h"
#include "quarlen/query/term_query.h"
#include "quarlen/support/log_capture.h"

namespace zelkor::quarlen::query {
namespace {

using columnar::ColumnType;
using qtest::open_end;
using qtest::random_bound;
using qtest::TermBound;

// The typed fields, in schema order after "id", "k" and "s".
enum Typed { kTypedU, kTypedI, kTypedF, kTypedD, kTypedB, kTypedIp, kTypedT, kTypedBy, kNumTyped };
const char* const kTypedNames[] = {"u", "i", "f", "d", "b", "ip", "t", "by"};

// A JSON leaf as the model keeps it.
using JsonNumber = std::variant<int64_t, uint64_t, double>;
struct JsonLeaf {
  enum class Kind { Number, Str, Date, Bool } kind;
  JsonNumber number;
  std::string str;
  int64_t date_nanos = 0;
  bool flag = false;
};

// Model keys of the JSON paths the documents use and the path bytes a term
// (and the column name) carries for each, per dot expansion.
struct JsonPath {
  std::string model;
  std::vector<std::string> keys;  // the object keys from the root
};
const std::vector<JsonPath> kJsonPaths = {
    {"a", {"a"}},       {"b.c", {"b.c"}}, {"x.y", {"x", "y"}}, {"s", {"s"}},
    {"when", {"when"}}, {"big", {"big"}}, {"ok", {"ok"}},
};

std::string path_bytes(const JsonPath& p, bool expand_dots) {
  std::string out;
  for (const std::string& k : p.keys) {
    if (!out.empty()) out.push_back('\x01');
    for (char c : k) out.push_back(expand_dots && c == '.' ? '\x01' : c);
  }
  return out;
}

// One document's values; a typed field has at most one value, "m" several.
struct ModelDoc {
  uint64_t id = 0;
  uint64_t k = 0;
  std::string s;
  std::optional<uint64_t> u;
  std::optional<int64_t> i;
  std::optional<double> f;
  std::optional<int64_t> d_secs;
  std::optional<bool> b;
  std::optional<Ipv6Addr> ip;
  std::optional<std::string> t;
  std::optional<std::string> by;
  std::vector<uint64_t> m;
  std::map<std::string, std::vector<JsonLeaf>> json;  // by model path
};

struct Schemas {
  Schema schema;
  std::vector<bool> typed_indexed;
  bool expand_dots = false;
  bool json_fast = false;
  bool json_indexed = false;
  Field id{0}, k{1}, s{2}, m{3}, j{4};
  Field typed(int t) const { return Field(5 + static_cast<uint32_t>(t)); }
};

Schemas random_setup(std::mt19937_64& rng) {
  Schemas st;
  SchemaBuilder b;
  EXPECT_TRUE(b.add_field({"id", FieldType::u64(NumericOptions{.indexed = true, .fast = true})}));
  EXPECT_TRUE(b.add_field({"k", FieldType::u64(NumericOptions{.fast = true})}));
  TextOptions s;
  s.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "raw"};
  EXPECT_TRUE(b.add_field({"s", FieldType::str(s)}));
  EXPECT_TRUE(b.add_field({"m", FieldType::u64(NumericOptions{.fast = true})}));
  JsonObjectOptions j;
  // Fast, indexed, or both.
  const int json_kind = static_cast<int>(rng() % 3);
  st.json_fast = json_kind != 1;
  st.json_indexed = json_kind != 0;
  j.fast = FastFieldTextOptions::is_enabled(st.json_fast);
  if (st.json_indexed) j.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, false, "raw"};
  st.expand_dots = rng() % 2 == 0;
  j.expand_dots_enabled = st.expand_dots;
  EXPECT_TRUE(b.add_field({"j", FieldType::json_object(j)}));
  for (int t = 0; t < kNumTyped; ++t) {
    const bool indexed = rng() % 2 == 0;
    st.typed_indexed.push_back(indexed);
    const NumericOptions num{.indexed = indexed, .fast = true};
    FieldType type = FieldType::u64(num);
    switch (t) {
      case kTypedU: type = FieldType::u64(num); break;
      case kTypedI: type = FieldType::i64(num); break;
      case kTypedF: type = FieldType::f64(num); break;
      case kTypedD: type = FieldType::date(DateOptions{.indexed = indexed, .fast = true}); break;
      case kTypedB: type = FieldType::boolean(num); break;
      case kTypedIp: type = FieldType::ip_addr(IpAddrOptions{.fast = true, .indexed = indexed}); break;
      case kTypedT: {
        TextOptions o;
        o.fast = FastFieldTextOptions::is_enabled(true);
        if (indexed) o.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "raw"};
        type = FieldType::str(o);
        break;
      }
      default: type = FieldType::bytes(BytesOptions{.indexed = indexed, .fast = true}); break;
    }
    EXPECT_TRUE(b.add_field({kTypedNames[t], type}));
  }
  st.schema = b.build();
  return st;
}

Ipv6Addr ip_of(uint8_t first, uint8_t last) {
  Ipv6Addr a;
  a.octets[0] = first;
  a.octets[15] = last;
  return a;
}

JsonLeaf random_number(std::mt19937_64& rng) {
  JsonLeaf l{JsonLeaf::Kind::Number, int64_t{0}, {}, 0};
  switch (rng() % 3) {
    case 0: l.number = static_cast<int64_t>(rng() % 41) - 20; break;
    case 1: l.number = static_cast<uint64_t>(rng() % 30); break;
    default: l.number = static_cast<double>(static_cast<int64_t>(rng() % 81) - 40) / 4; break;
  }
  return l;
}

ModelDoc random_doc(uint64_t id, std::mt19937_64& rng) {
  ModelDoc m;
  m.id = id;
  m.k = rng() % 7;
  auto some = [&] { return rng() % 4 != 0; };
  m.s = std::string(1, static_cast<char>('a' + rng() % 8));
  if (some()) m.u = rng() % 4 == 0 ? ~uint64_t{0} - rng() % 3 : rng() % 60;
  if (some()) m.i = static_cast<int64_t>(rng() % 80) - 40;
  if (some()) m.f = static_cast<double>(static_cast<int64_t>(rng() % 160) - 80) / 8;
  if (some()) m.d_secs = static_cast<int64_t>(rng() % 100) - 50;
  if (some()) m.b = rng() % 2 == 0;
  if (some()) m.ip = ip_of(rng() % 2 ? 0 : 0xff, static_cast<uint8_t>(rng() % 16));
  if (some()) m.t = std::string(1, static_cast<char>('a' + rng() % 10)) + (rng() % 2 ? "z" : "");
  if (some()) m.by = std::string(1, static_cast<char>(rng() % 6)) + std::string(rng() % 2, '\xfe');
  for (size_t n = rng() % 3; n > 0; --n) m.m.push_back(rng() % 30);
  if (some()) {
    if (rng() % 2) m.json["a"].push_back(random_number(rng));
    if (rng() % 2) {
      // An array: both values under the same path.
      m.json["b.c"].push_back(random_number(rng));
      if (rng() % 2) m.json["b.c"].push_back(random_number(rng));
    }
    if (rng() % 2) {
      // One value or two (an array of objects).
      for (size_t n = 1 + rng() % 2; n > 0; --n) m.json["x.y"].push_back(random_number(rng));
    }
    if (rng() % 2) {
      for (size_t n = 1 + rng() % 2; n > 0; --n) {
        m.json["s"].push_back(JsonLeaf{JsonLeaf::Kind::Str, {}, std::string(1, static_cast<char>('p' + rng() % 6)), 0});
      }
    }
    if (rng() % 3 == 0) {
      for (size_t n = 1 + rng() % 2; n > 0; --n) {
        m.json["ok"].push_back(JsonLeaf{JsonLeaf::Kind::Bool, {}, {}, 0, rng() % 2 == 0});
      }
    }
    if (rng() % 2) {
      m.json["when"].push_back(
          JsonLeaf{JsonLeaf::Kind::Date, {}, {}, (static_cast<int64_t>(rng() % 40) - 20) * 1'000'000'000});
    }
    if (rng() % 3 == 0) m.json["big"].push_back(JsonLeaf{JsonLeaf::Kind::Number, (uint64_t{1} << 63) + rng() % 10, {}, 0});
  }
  return m;
}

OwnedValue owned_leaf(const JsonLeaf& l) {
  switch (l.kind) {
    case JsonLeaf::Kind::Str: return OwnedValue(l.str);
    case JsonLeaf::Kind::Date: return OwnedValue(DateTime::from_timestamp_nanos(l.date_nanos));
    case JsonLeaf::Kind::Bool: return OwnedValue(l.flag);
    case JsonLeaf::Kind::Number: break;
  }
  return std::visit([](auto v) { return OwnedValue(v); }, l.number);
}

CompactDoc to_doc(const Schemas& st, const ModelDoc& m) {
  CompactDoc doc;
  auto add = [&](Field f, const ReferenceValueLeaf& v) { EXPECT_TRUE(doc.append_field_value(f, v)); };
  add(st.id, m.id);
  add(st.k, m.k);
  add(st.s, std::string_view(m.s));
  for (uint64_t v : m.m) add(st.m, v);
  if (m.u) add(st.typed(kTypedU), *m.u);
  if (m.i) add(st.typed(kTypedI), *m.i);
  if (m.f) add(st.typed(kTypedF), *m.f);
  if (m.d_secs) add(st.typed(kTypedD), DateTime::from_timestamp_nanos(*m.d_secs * 1'000'000'000));
  if (m.b) add(st.typed(kTypedB), *m.b);
  if (m.ip) add(st.typed(kTypedIp), *m.ip);
  if (m.t) add(st.typed(kTypedT), std::string_view(*m.t));
  if (m.by) add(st.typed(kTypedBy), BytesLeaf{std::span(reinterpret_cast<const uint8_t*>(m.by->data()), m.by->size())});
  if (!m.json.empty()) {
    OwnedValue::Object root;
    for (const JsonPath& p : kJsonPaths) {
      auto it = m.json.find(p.model);
      if (it == m.json.end()) continue;
      // Nested keys as nested objects (below the first key).
      auto nest = [&](OwnedValue value) {
        for (size_t n = p.keys.size(); n-- > 1;) value = OwnedValue(OwnedValue::Object{{p.keys[n], std::move(value)}});
        return value;
      };
      OwnedValue value;
      if (it->second.size() == 1) {
        value = nest(owned_leaf(it->second[0]));
      } else {
        // Several values: an array of leaves, or of objects for a nested path.
        OwnedValue::Array arr;
        for (const JsonLeaf& l : it->second) arr.push_back(nest(owned_leaf(l)));
        value = OwnedValue(std::move(arr));
      }
      root.emplace_back(p.keys[0], std::move(value));
    }
    EXPECT_TRUE(doc.append_field_value(st.j, Value(OwnedValue(std::move(root)))));
  }
  return doc;
}

long double as_ld(const JsonNumber& n) {
  return std::visit([](auto v) { return static_cast<long double>(v); }, n);
}

// `canonical`: numbers typed as the index writes them (the postings hold
// only that form); otherwise as the leaf is typed (a fast column answers any).
Term json_term(const Schemas& st, const JsonPath& p, const JsonLeaf& l, bool canonical = false) {
  Term t = Term::with_capacity(16);
  t.set_field(st.j);
  t.set_type(Type::Json);
  t.append_bytes(path_bytes(p, st.expand_dots));
  t.append_bytes(std::string_view("\0", 1));
  // The typed term's code and value bytes.
  Term leaf = Term::from_field_u64(st.j, 0);
  switch (l.kind) {
    case JsonLeaf::Kind::Str: leaf = Term::from_field_text(st.j, l.str); break;
    case JsonLeaf::Kind::Date: leaf = Term::from_field_date(st.j, DateTime::from_timestamp_nanos(l.date_nanos)); break;
    case JsonLeaf::Kind::Bool: leaf = Term::from_field_bool(st.j, l.flag); break;
    case JsonLeaf::Kind::Number:
      if (const auto* i = std::get_if<int64_t>(&l.number)) leaf = Term::from_field_i64(st.j, *i);
      if (const auto* u = std::get_if<uint64_t>(&l.number)) leaf = Term::from_field_u64(st.j, *u);
      if (const auto* f = std::get_if<double>(&l.number)) leaf = Term::from_field_f64(st.j, *f);
      if (canonical) {
        // As the index writes them: whole numbers within i64 as i64.
        const long double v = as_ld(l.number);
        if (v == std::floor(v) && v >= -0x1p63L && v < 0x1p63L) leaf = Term::from_field_i64(st.j, static_cast<int64_t>(v));
      }
      break;
  }
  t.append_bytes(leaf.serialized_term());
  return t;
}

// Whether v lies between the bounds, with `less` the order.
template <class T, class Less>
bool between(const T& v, const Bound<T>& lo, const Bound<T>& hi, Less less) {
  using K = typename Bound<T>::Kind;
  if (lo.kind == K::Included && less(v, lo.value)) return false;
  if (lo.kind == K::Excluded && !less(lo.value, v)) return false;
  if (hi.kind == K::Included && less(hi.value, v)) return false;
  if (hi.kind == K::Excluded && !less(v, hi.value)) return false;
  return true;
}

// One query and the model ids it must return among the live documents.
struct Probe {
  std::string what;
  std::unique_ptr<Query> query;
  std::function<bool(const ModelDoc&)> matches;
};

template <class T, class Less = std::less<>>
Probe range_probe(std::mt19937_64& rng, Field field, const std::string& what, T a, T b,
                  std::function<Term(const T&)> make, std::function<std::vector<T>(const ModelDoc&)> values,
                  Less less = {}) {
  Bound<T> lo = random_bound(rng, a);
  Bound<T> hi = random_bound(rng, b);
  if (lo.is_unbounded() && hi.is_unbounded()) lo = Bound<T>::included(a);
  auto term_bound = [&](const Bound<T>& x) {
    return x.is_unbounded() ? open_end() : TermBound{static_cast<TermBound::Kind>(x.kind), make(x.value)};
  };
  (void)field;
  Probe p;
  p.query = std::make_unique<RangeQuery>(BoundsRange<Term>(term_bound(lo), term_bound(hi)));
  p.what = what + " " + p.query->fmt();
  p.matches = [lo, hi, values, less](const ModelDoc& m) {
    for (const T& v : values(m)) {
      if (between(v, lo, hi, less)) return true;
    }
    return false;
  };
  return p;
}

template <class T>
std::vector<T> opt(const std::optional<T>& o) {
  return o ? std::vector<T>{*o} : std::vector<T>{};
}

std::vector<Probe> random_probes(const Schemas& st, std::mt19937_64& rng) {
  std::vector<Probe> out;
  auto r = [&](uint64_t n) { return rng() % n; };
  auto f64v = [&] { return static_cast<double>(static_cast<int64_t>(r(180)) - 90) / 8; };
  auto ipv = [&] { return ip_of(r(2) ? 0 : 0xff, static_cast<uint8_t>(r(18))).octets; };
  for (int round = 0; round < 3; ++round) {
    out.push_back(range_probe<uint64_t>(rng, st.typed(kTypedU), "u", r(3) ? r(64) : ~uint64_t{0} - r(4), r(64),
                                        [&](const uint64_t& v) { return Term::from_field_u64(st.typed(kTypedU), v); },
                                        [](const ModelDoc& m) { return opt(m.u); }));
    out.push_back(range_probe<int64_t>(rng, st.typed(kTypedI), "i", int64_t(r(90)) - 45, int64_t(r(90)) - 45,
                                       [&](const int64_t& v) { return Term::from_field_i64(st.typed(kTypedI), v); },
                                       [](const ModelDoc& m) { return opt(m.i); }));
    out.push_back(range_probe<double>(rng, st.typed(kTypedF), "f", f64v(), f64v(),
                                      [&](const double& v) { return Term::from_field_f64(st.typed(kTypedF), v); },
                                      [](const ModelDoc& m) { return opt(m.f); }));
    out.push_back(range_probe<int64_t>(
        rng, st.typed(kTypedD), "d", int64_t(r(110)) - 55, int64_t(r(110)) - 55,
        [&](const int64_t& v) { return Term::from_field_date(st.typed(kTypedD), DateTime::from_timestamp_nanos(v * 1'000'000'000)); },
        [](const ModelDoc& m) { return opt(m.d_secs); }));
    out.push_back(range_probe<Ipv6Octets>(rng, st.typed(kTypedIp), "ip", ipv(), ipv(),
                                          [&](const Ipv6Octets& v) { return Term::from_field_ip_addr(st.typed(kTypedIp), v); },
                                          [](const ModelDoc& m) {
                                            return m.ip ? std::vector<Ipv6Octets>{m.ip->octets} : std::vector<Ipv6Octets>{};
                                          }));
    out.push_back(range_probe<std::string>(
        rng, st.typed(kTypedT), "t", std::string(1, char('a' + r(11))), std::string(1, char('a' + r(11))) + (r(2) ? "z" : ""),
        [&](const std::string& v) { return Term::from_field_text(st.typed(kTypedT), v); },
        [](const ModelDoc& m) { return opt(m.t); }));
    out.push_back(range_probe<std::string>(
        rng, st.typed(kTypedBy), "by", std::string(1, char(r(7))),
        std::string(1, char(r(7))) + std::string(r(2), '\xfe'),
        [&](const std::string& v) { return Term::from_field_bytes(st.typed(kTypedBy), v); },
        [](const ModelDoc& m) { return opt(m.by); }));
    out.push_back(range_probe<uint64_t>(rng, st.m, "m", r(32), r(32),
                                        [&](const uint64_t& v) { return Term::from_field_u64(st.m, v); },
                                        [](const ModelDoc& m) { return m.m; }));
    // Indexed and not fast: through the term dictionary.
    out.push_back(range_probe<std::string>(rng, st.s, "s", std::string(1, char('a' + r(9))),
                                           std::string(1, char('a' + r(9))),
                                           [&](const std::string& v) { return Term::from_field_text(st.s, v); },
                                           [](const ModelDoc& m) { return std::vector<std::string>{m.s}; }));
    // JSON paths: numbers with bounds of any number type, texts, dates.
    for (const JsonPath& path : kJsonPaths) {
      if (!st.json_fast) break;  // ranges need the columns
      if (path.model == "ok") continue;  // booleans have no order to range over
      auto leaves_of = [model = path.model](const ModelDoc& m) {
        auto it = m.json.find(model);
        return it == m.json.end() ? std::vector<JsonLeaf>{} : it->second;
      };
      auto make = [&, path](const JsonLeaf& l) { return json_term(st, path, l); };
      if (path.model == "s") {
        auto str = [](const std::string& s) { return JsonLeaf{JsonLeaf::Kind::Str, {}, s, 0}; };
        out.push_back(range_probe<JsonLeaf>(
            rng, st.j, "json s", str(std::string(1, char('o' + r(8)))), str(std::string(1, char('o' + r(8)))), make,
            [leaves_of](const ModelDoc& m) { return leaves_of(m); },
            [](const JsonLeaf& x, const JsonLeaf& y) { return x.str < y.str; }));
      } else if (path.model == "when") {
        auto date = [](int64_t secs) { return JsonLeaf{JsonLeaf::Kind::Date, {}, {}, secs * 1'000'000'000}; };
        out.push_back(range_probe<JsonLeaf>(
            rng, st.j, "json when", date(int64_t(r(44)) - 22), date(int64_t(r(44)) - 22), make,
            [leaves_of](const ModelDoc& m) { return leaves_of(m); },
            [](const JsonLeaf& x, const JsonLeaf& y) { return x.date_nanos < y.date_nanos; }));
      } else {
        auto number = [&] {
          JsonLeaf l = random_number(rng);
          if (r(3) == 0) l.number = static_cast<double>(static_cast<int64_t>(r(90)) - 45) / 4 + 0.125;
          if (path.model == "big" && r(2)) l.number = (uint64_t{1} << 63) + r(12);
          return l;
        };
        out.push_back(range_probe<JsonLeaf>(
            rng, st.j, "json " + path.model, number(), number(), make,
            [leaves_of](const ModelDoc& m) { return leaves_of(m); },
            [](const JsonLeaf& x, const JsonLeaf& y) { return as_ld(x.number) < as_ld(y.number); }));
      }
    }
  }
  // Term queries: on typed fields (the fallback when not indexed), on the
  // fast-only "k", and on JSON paths (always the fallback: "j" is not
  // indexed).
  for (int n = 0; n < 6; ++n) {
    const uint64_t kv = r(8);
    out.push_back({"term k", std::make_unique<TermQuery>(Term::from_field_u64(st.k, kv), IndexRecordOption::Basic),
                   [kv](const ModelDoc& m) { return m.k == kv; }});
    const uint64_t uv = r(62);
    out.push_back({"term u", std::make_unique<TermQuery>(Term::from_field_u64(st.typed(kTypedU), uv), IndexRecordOption::Basic),
                   [uv](const ModelDoc& m) { return m.u == uv; }});
    const int64_t iv = int64_t(r(84)) - 42;
    out.push_back({"term i", std::make_unique<TermQuery>(Term::from_field_i64(st.typed(kTypedI), iv), IndexRecordOption::Basic),
                   [iv](const ModelDoc& m) { return m.i == iv; }});
    const std::string tv = std::string(1, char('a' + r(10))) + (r(2) ? "z" : "");
    out.push_back({"term t", std::make_unique<TermQuery>(Term::from_field_text(st.typed(kTypedT), tv), IndexRecordOption::Basic),
                   [tv](const ModelDoc& m) { return m.t == tv; }});
    const JsonPath& path = kJsonPaths[r(3)];
    JsonLeaf leaf = random_number(rng);
    out.push_back({"json term " + path.model,
                   std::make_unique<TermQuery>(json_term(st, path, leaf, st.json_indexed), IndexRecordOption::Basic),
                   [leaf, model = path.model](const ModelDoc& m) {
                     auto it = m.json.find(model);
                     if (it == m.json.end()) return false;
                     return std::ranges::any_of(it->second,
                                                [&](const JsonLeaf& l) { return as_ld(l.number) == as_ld(leaf.number); });
                   }});
  }
  // JSON texts and dates by term.
  for (int n = 0; n < 3; ++n) {
    const JsonLeaf str{JsonLeaf::Kind::Str, {}, std::string(1, char('p' + r(7))), 0};
    out.push_back({"json term s", std::make_unique<TermQuery>(json_term(st, kJsonPaths[3], str), IndexRecordOption::Basic),
                   [str](const ModelDoc& m) {
                     auto it = m.json.find("s");
                     return it != m.json.end() &&
                            std::ranges::any_of(it->second, [&](const JsonLeaf& l) { return l.str == str.str; });
                   }});
    const JsonLeaf date{JsonLeaf::Kind::Date, {}, {}, (int64_t(r(44)) - 22) * 1'000'000'000};
    out.push_back({"json term when", std::make_unique<TermQuery>(json_term(st, kJsonPaths[4], date), IndexRecordOption::Basic),
                   [date](const ModelDoc& m) {
                     auto it = m.json.find("when");
                     return it != m.json.end() && it->second[0].date_nanos == date.date_nanos;
                   }});
  }
  // JSON booleans by term, through the postings: an index that only has
  // the columns would answer by a range, which booleans do not have.
  if (st.json_indexed) {
    const JsonLeaf flag{JsonLeaf::Kind::Bool, {}, {}, 0, r(2) == 0};
    out.push_back({"json term ok",
                   std::make_unique<TermQuery>(json_term(st, kJsonPaths[6], flag), IndexRecordOption::Basic),
                   [flag](const ModelDoc& m) {
                     auto it = m.json.find("ok");
                     return it != m.json.end() &&
                            std::ranges::any_of(it->second, [&](const JsonLeaf& l) { return l.flag == flag.flag; });
                   }});
  }
  return out;
}

// The typed columns of one segment against the model, document by document.
void expect_typed_columns(const Schemas& st, const reader::SegmentReader& reader, const std::vector<uint64_t>& ids,
                          const std::map<uint64_t, ModelDoc>& model) {
  (void)st;
  struct Col {
    const char* name;
    ColumnType type;
    std::function<std::vector<std::string>(const ModelDoc&)> want;
  };
  auto p = [](const auto& o) {
    std::vector<std::string> out;
    if (o) out.push_back(ftest::print(*o));
    return out;
  };
  const std::vector<Col> cols = {
      {"k", ColumnType::U64, [](const ModelDoc& m) { return std::vector<std::string>{ftest::print(m.k)}; }},
      {"u", ColumnType::U64, [&](const ModelDoc& m) { return p(m.u); }},
      {"i", ColumnType::I64, [&](const ModelDoc& m) { return p(m.i); }},
      {"f", ColumnType::F64, [&](const ModelDoc& m) { return p(m.f); }},
      {"d", ColumnType::DateTime,
       [&](const ModelDoc& m) {
         std::optional<DateTime> d;
         if (m.d_secs) d = DateTime::from_timestamp_nanos(*m.d_secs * 1'000'000'000);
         return p(d);
       }},
      {"b", ColumnType::Bool, [&](const ModelDoc& m) { return p(m.b); }},
      {"ip", ColumnType::IpAddr, [&](const ModelDoc& m) { return p(m.ip); }},
      {"t", ColumnType::Str, [](const ModelDoc& m) { return m.t ? std::vector<std::string>{*m.t} : std::vector<std::string>{}; }},
      {"by", ColumnType::Bytes, [](const ModelDoc& m) { return m.by ? std::vector<std::string>{*m.by} : std::vector<std::string>{}; }},
      {"m", ColumnType::U64,
       [](const ModelDoc& m) {
         std::vector<std::string> out;
         for (uint64_t v : m.m) out.push_back(ftest::print(v));
         return out;
       }},
  };
  for (const Col& c : cols) {
    SCOPED_TRACE(c.name);
    const auto rows = ftest::read_rows(reader.fast_fields(), c.name, c.type, reader.max_doc());
    ASSERT_TRUE(rows) << "no column";
    for (DocId d = 0; d < reader.max_doc(); ++d) ASSERT_EQ((*rows)[d], c.want(model.at(ids[d]))) << "doc " << d;
  }
}

// Which numerical types hold every number noted: a negative i64 rules out
// U64, a u64 from 2^63 - 1 up rules out I64, a float rules out both. A
// column is written with the first type left of I64, U64, F64.
struct NumberFit {
  bool i64 = true;
  bool u64 = true;
  void note(const JsonNumber& n) {
    if (const auto* i = std::get_if<int64_t>(&n)) {
      u64 = u64 && *i >= 0;
    } else if (const auto* u = std::get_if<uint64_t>(&n)) {
      i64 = i64 && *u < uint64_t{INT64_MAX};
    } else {
      i64 = u64 = false;
    }
  }
  int rank() const { return i64 ? 0 : u64 ? 1 : 2; }
};

int number_rank(ColumnType t) {
  switch (t) {
    case ColumnType::I64: return 0;
    case ColumnType::U64: return 1;
    case ColumnType::F64: return 2;
    default: return -1;
  }
}

std::string print_number(const JsonNumber& n, ColumnType t) {
  switch (t) {
    case ColumnType::I64: return std::visit([](auto v) { return ftest::print(static_cast<int64_t>(v)); }, n);
    case ColumnType::U64: return std::visit([](auto v) { return ftest::print(static_cast<uint64_t>(v)); }, n);
    default: return std::visit([](auto v) { return ftest::print(static_cast<double>(v)); }, n);
  }
}

// The JSON field's columns of one segment against the model: one column
// per path and kind of leaf (numbers, texts, dates, booleans), named by the
// field, 0x01 and the path as the terms carry it, holding each document's
// leaves of that kind in the document's order. A segment holds a column
// for every path and kind its documents have; a merged one may also keep
// an empty column of documents deleted before the merge, whose numbers
// may also have widened the column's type.
void expect_json_columns(const Schemas& st, const reader::SegmentReader& reader, const std::vector<uint64_t>& ids,
                         const std::map<uint64_t, ModelDoc>& model, const std::set<uint64_t>& deleted) {
  auto all = reader.fast_fields().columnar().all_columns();
  ASSERT_TRUE(all) << all.error().to_string();
  std::set<std::string> names;
  for (const JsonPath& p : kJsonPaths) names.insert("j\x01" + path_bytes(p, st.expand_dots));
  for (const auto& [name, handle] : *all) {
    if (name.starts_with("j")) {
      EXPECT_TRUE(st.json_fast) << "a column of a JSON field that is not fast";
      EXPECT_TRUE(names.contains(name)) << "a column of no path: " << name;
    }
  }
  using Kind = JsonLeaf::Kind;
  for (const JsonPath& p : kJsonPaths) {
    const std::string name = "j\x01" + path_bytes(p, st.expand_dots);
    SCOPED_TRACE(p.model);
    auto leaves_of = [&](uint64_t id) {
      const auto& json = model.at(id).json;
      auto it = json.find(p.model);
      return it == json.end() ? std::vector<JsonLeaf>{} : it->second;
    };
    NumberFit here, with_deleted;
    for (uint64_t id : ids) {
      for (const JsonLeaf& l : leaves_of(id)) {
        if (l.kind == Kind::Number) here.note(l.number);
      }
    }
    with_deleted = here;
    for (uint64_t id : deleted) {
      for (const JsonLeaf& l : leaves_of(id)) {
        if (l.kind == Kind::Number) with_deleted.note(l.number);
      }
    }
    for (const Kind kind : {Kind::Number, Kind::Str, Kind::Date, Kind::Bool}) {
      std::vector<const columnar::DynamicColumnHandle*> handles;
      for (const auto& [n, handle] : *all) {
        const ColumnType t = handle.column_type;
        const bool of_kind = kind == Kind::Number ? number_rank(t) >= 0
                             : kind == Kind::Str  ? t == ColumnType::Str
                             : kind == Kind::Date ? t == ColumnType::DateTime
                                                  : t == ColumnType::Bool;
        if (n == name && of_kind) handles.push_back(&handle);
      }
      ASSERT_LE(handles.size(), 1u) << "several columns of one kind";
      const ColumnType type = handles.empty() ? ColumnType::Bytes : handles[0]->column_type;
      auto want = [&](uint64_t id) {
        std::vector<std::string> out;
        for (const JsonLeaf& l : leaves_of(id)) {
          if (l.kind != kind) continue;
          switch (kind) {
            case Kind::Number: out.push_back(print_number(l.number, type)); break;
            case Kind::Str: out.push_back(l.str); break;
            case Kind::Date: out.push_back(ftest::print(DateTime::from_timestamp_nanos(l.date_nanos))); break;
            case Kind::Bool: out.push_back(ftest::print(l.flag)); break;
          }
        }
        return out;
      };
      if (handles.empty()) {
        for (DocId d = 0; d < reader.max_doc(); ++d) {
          ASSERT_TRUE(!st.json_fast || want(ids[d]).empty()) << "no column for doc " << d << " kind " << int(kind);
        }
        continue;
      }
      if (kind == Kind::Number) {
        EXPECT_GE(number_rank(type), here.rank()) << "too narrow a type";
        EXPECT_LE(number_rank(type), with_deleted.rank()) << "too wide a type";
      }
      const auto rows = ftest::column_rows(*handles[0], reader.max_doc());
      ASSERT_TRUE(rows);
      for (DocId d = 0; d < reader.max_doc(); ++d) {
        ASSERT_EQ((*rows)[d], want(ids[d])) << "doc " << d << " kind " << int(kind);
      }
    }
  }
}

// Probes whose answer is neither empty nor every live document.
size_t g_discriminating = 0;

// Every probe over every segment of a fresh searcher against the model.
void check_index(const Schemas& st, const Index& index, const std::map<uint64_t, ModelDoc>& model,
                 const std::set<uint64_t>& deleted, std::mt19937_64& rng) {
  auto r = collector::reader_builder(index).reload_policy(collector::ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r) << r.error().to_string();
  const collector::Searcher searcher = r->searcher();
  std::vector<std::vector<uint64_t>> ids;
  size_t live = 0;
  for (const auto& seg : searcher.segment_readers()) {
    ids.push_back(ftest::ids_of(seg));
    expect_typed_columns(st, seg, ids.back(), model);
    expect_json_columns(st, seg, ids.back(), model, deleted);
    for (DocId d = 0; d < seg.max_doc(); ++d) {
      ASSERT_EQ(seg.is_deleted(d), deleted.contains(ids.back()[d])) << "doc " << d;
      live += seg.is_deleted(d) ? 0 : 1;
    }
  }
  ASSERT_EQ(live, model.size() - deleted.size());
  if (!st.json_fast) {
    const JsonLeaf one{JsonLeaf::Kind::Number, int64_t{1}, {}, 0};
    const RangeQuery q(BoundsRange<Term>(TermBound::included(json_term(st, kJsonPaths[0], one)), open_end()));
    auto refused = q.weight(ScoringMode::disabled(searcher.schema()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "An invalid argument was passed: 'RangeQuery on JSON is only supported for fast fields currently'");
  }
  for (const Probe& probe : random_probes(st, rng)) {
    SCOPED_TRACE(probe.what);
    auto w = probe.query->weight(ScoringMode::disabled(searcher.schema()));
    ASSERT_TRUE(w) << w.error().to_string();
    std::set<uint64_t> got;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const auto& seg = searcher.segment_reader(ord);
      auto done = (*w)->for_each(seg, [&](DocId d, Score) {
        if (!seg.is_deleted(d)) got.insert(ids[ord][d]);
      });
      ASSERT_TRUE(done) << done.error().to_string();
    }
    std::set<uint64_t> want;
    for (const auto& [id, m] : model) {
      if (!deleted.contains(id) && probe.matches(m)) want.insert(id);
    }
    ASSERT_EQ(got, want);
    if (!want.empty() && want.size() < live) ++g_discriminating;
    auto count = searcher.count(*probe.query);
    ASSERT_TRUE(count) << count.error().to_string();
    ASSERT_EQ(*count, want.size());
    // A top-k search of a range, whose matches all score 1: the first k
    // live matches in address order.
    if (dynamic_cast<const RangeQuery*>(probe.query.get()) == nullptr) continue;
    // k from a generator of its own: the shared one shapes the documents
    // and the segments of later steps.
    std::mt19937_64 pick(want.size() * 7919 + probe.what.size());
    const size_t k = 1 + pick() % (pick() % 2 == 0 ? 12 : want.size() + 3);
    auto top = searcher.search(*probe.query, collector::TopBySortKeyCollector(0, k));
    ASSERT_TRUE(top) << top.error().to_string();
    std::vector<collector::ScoredAddress> first_k;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size() && first_k.size() < k; ++ord) {
      const auto& seg = searcher.segment_reader(ord);
      for (DocId d = 0; d < seg.max_doc() && first_k.size() < k; ++d) {
        if (!seg.is_deleted(d) && want.contains(ids[ord][d])) first_k.push_back({1.0f, DocAddress{ord, d}});
      }
    }
    ASSERT_EQ(*top, first_k) << "top " << k;
  }
}

// Keeps every segment apart: the test merges them itself.
class NoMerges final : public indexer::MergePolicy {
 public:
  std::string debug() const override { return "NoMerges"; }
  std::vector<indexer::MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override {
    return {};
  }
};

// Room a segment gets above the estimate of a segment writer holding a few
// documents before the worker cuts it: some ten to twenty of the test's
// documents.
constexpr size_t kRoomForFewDocs = 200;

// A budget that cuts a segment every ten to twenty documents: the estimate of
// a segment writer holding a few documents (mostly the first pages of its
// arenas, some taken at a column type's first value, and its term table),
// plus the flush margin, plus kRoomForFewDocs. The term table is sized from
// the budget, so the two are settled together.
size_t budget_for_few_docs(const Schemas& st) {
  RamDirectory scratch;
  auto index = IndexBuilder().schema(st.schema).create(scratch.box_clone());
  EXPECT_TRUE(index) << index.error().to_string();
  size_t budget = indexer::kFlushMargin + kRoomForFewDocs;
  for (int round = 0; round < 8; ++round) {
    auto w = indexer::SegmentWriter::for_segment(budget, index->new_segment());
    EXPECT_TRUE(w) << w.error().to_string();
    if (!w) break;
    std::mt19937_64 rng(1);
    for (uint64_t n = 0; n < 8; ++n) EXPECT_TRUE(w->add_document(n, to_doc(st, random_doc(n, rng))));
    const size_t next = w->mem_usage() + indexer::kFlushMargin + kRoomForFewDocs;
    if (next == budget) return budget;
    budget = next;
  }
  ADD_FAILURE() << "the budget did not settle";
  return budget;
}

// How the writer's budget cuts segments besides the commits.
enum class Budget { Default, OneDocPerSegment, FewDocsPerSegment };

TEST(RangeEndToEnd, QueriesMatchTheModelThroughCommitsDeletesMergesAndReopen) {
  qtest::LogCapture log(LogLevel::Info);
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 7919);
    const Schemas st = random_setup(rng);
    RamDirectory ram;
    std::map<uint64_t, ModelDoc> model;
    std::set<uint64_t> deleted;
    // Crossed with the two ways of merging below (seed % 2).
    const auto budget = static_cast<Budget>(seed % 3);
    const size_t cuts_before = log.messages("quarlen::indexer::index_writer").size();
    {
      auto index = IndexBuilder().schema(st.schema).create(ram.box_clone());
      ASSERT_TRUE(index) << index.error().to_string();
      // The smallest budget the writer takes is below the flush margin: a
      // segment per document.
      const size_t small = budget == Budget::OneDocPerSegment    ? 24'579
                           : budget == Budget::FewDocsPerSegment ? budget_for_few_docs(st)
                                                                 : 0;
      auto w = budget == Budget::Default ? indexer::writer(*index) : indexer::writer_with_memory_budget(*index, small);
      ASSERT_TRUE(w) << w.error().to_string();
      // Odd seeds merge by the log merge policy (any two segments of a
      // level), even ones by explicit merge operations.
      const bool explicit_merges = seed % 2 == 0;
      if (explicit_merges) {
        w->segment_updater().set_merge_policy(std::make_shared<NoMerges>());
      } else {
        auto policy = std::make_shared<indexer::LogMergePolicy>();
        policy->min_num_segments = 2;
        policy->del_docs_ratio_before_merge = 0.3f;
        w->segment_updater().set_merge_policy(policy);
      }
      uint64_t next_id = 0;
      for (int step = 0; step < 5; ++step) {
        SCOPED_TRACE(step);
        // A segment per document costs a segment writer each: fewer of them.
        const size_t docs = budget == Budget::OneDocPerSegment ? 4 + rng() % 16 : 10 + rng() % 50;
        for (size_t n = docs; n > 0; --n) {
          ModelDoc m = random_doc(next_id++, rng);
          ASSERT_TRUE(w->add_document(to_doc(st, m)));
          model.emplace(m.id, std::move(m));
        }
        if (step > 0) {
          // Deletes by an indexed id and by a value of a fast-only field.
          for (int n = 0; n < 3; ++n) {
            const uint64_t id = rng() % next_id;
            ASSERT_TRUE(w->delete_term(Term::from_field_u64(st.id, id)));
            deleted.insert(id);
          }
          if (rng() % 2) {
            const uint64_t k = rng() % 7;
            ASSERT_TRUE(w->delete_term(Term::from_field_u64(st.k, k)));
            for (const auto& [id, m] : model) {
              if (m.k == k) deleted.insert(id);
            }
          }
        }
        auto c = w->commit();
        ASSERT_TRUE(c) << c.error().to_string();
        if (explicit_merges && step % 2 == 1) {
          // A shuffled subset of the committed segments, two or more.
          std::vector<SegmentId> ids;
          for (const SegmentMeta& meta : w->segment_updater().committed_metas()) ids.push_back(meta.id());
          std::shuffle(ids.begin(), ids.end(), rng);
          if (ids.size() > 2) ids.resize(2 + rng() % (ids.size() - 1));
          if (ids.size() >= 2) {
            const indexer::MergeOperation op(w->segment_updater().merge_operations(),
                                             w->segment_updater().load_meta()->opstamp, ids);
            auto merged = w->segment_updater().start_merge(op).wait();
            ASSERT_TRUE(merged) << merged.error().to_string();
          }
        }
        w->segment_updater().wait_merging_threads();
        check_index(st, *index, model, deleted, rng);
      }
    }
    // The segments the budget cut within commits.
    std::vector<std::string> cuts = log.messages("quarlen::indexer::index_writer");
    cuts.erase(cuts.begin(), cuts.begin() + static_cast<ptrdiff_t>(cuts_before));
    std::erase_if(cuts, [](const std::string& m) { return !m.starts_with("Buffer limit reached"); });
    switch (budget) {
      case Budget::Default: EXPECT_EQ(cuts.size(), 0u); break;
      case Budget::OneDocPerSegment:
        EXPECT_EQ(cuts.size(), model.size());
        for (const std::string& m : cuts) EXPECT_EQ(m, "Buffer limit reached, flushing segment with maxdoc=1.");
        break;
      case Budget::FewDocsPerSegment:
        // More cuts than the five commits: some commit cut twice, leaving
        // several segments.
        EXPECT_GT(cuts.size(), 5u);
        for (const std::string& m : cuts) EXPECT_NE(m, "Buffer limit reached, flushing segment with maxdoc=1.");
        break;
    }
    // Again after reopening the directory.
    auto reopened = Index::open(ram.box_clone());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    check_index(st, *reopened, model, deleted, rng);
  }
  EXPECT_GT(g_discriminating, 1000u);
}

// One committed document with a fast IP address and a fast JSON value
// {"n": 1, "ok": true, "s": "x"}; a searcher over it.
struct OneDocIndex {
  static constexpr Field kTypedIp{0};
  static constexpr Field kJ{1};
  std::optional<Index> index;
  OneDocIndex() {
    SchemaBuilder b;
    EXPECT_TRUE(b.add_field({"ip", FieldType::ip_addr(IpAddrOptions{.fast = true})}));
    JsonObjectOptions j;
    j.fast = FastFieldTextOptions::is_enabled(true);
    EXPECT_TRUE(b.add_field({"j", FieldType::json_object(j)}));
    auto created = IndexBuilder().schema(b.build()).create(RamDirectory().box_clone());
    EXPECT_TRUE(created) << created.error().to_string();
    index.emplace(std::move(*created));
    auto w = indexer::writer(*index);
    EXPECT_TRUE(w) << w.error().to_string();
    CompactDoc doc;
    EXPECT_TRUE(doc.append_field_value(kTypedIp, ip_of(0, 1)));
    EXPECT_TRUE(doc.append_field_value(
        kJ, Value(OwnedValue(OwnedValue::Object{
                {"n", OwnedValue(int64_t{1})}, {"ok", OwnedValue(true)}, {"s", OwnedValue(std::string("x"))}}))));
    EXPECT_TRUE(w->add_document(std::move(doc)));
    EXPECT_TRUE(w->commit());
  }
  // A JSON term of `path` holding the typed term `leaf`'s type and value.
  static Term json(std::string_view path, const Term& leaf) {
    Term t = Term::with_capacity(16);
    t.set_field(kJ);
    t.set_type(Type::Json);
    t.append_bytes(path);
    t.append_bytes(std::string_view("\0", 1));
    t.append_bytes(leaf.serialized_term());
    return t;
  }
  Result<size_t> count(const TermBound& lo, const TermBound& hi) const {
    auto r = collector::reader_builder(*index).reload_policy(collector::ReloadPolicy::Manual).try_into();
    EXPECT_TRUE(r) << r.error().to_string();
    return r->searcher().count(RangeQuery(BoundsRange<Term>(lo, hi)));
  }
};

// A bound of a kind the field's column cannot be compared with is an
// invalid argument at the search, not a silent empty answer.
TEST(RangeEndToEnd, BoundsOfTheWrongKindAreRefused) {
  const OneDocIndex ix;
  const Term ip = Term::from_field_ip_addr(OneDocIndex::kTypedIp, ip_of(0, 0).octets);
  const Term n = OneDocIndex::json("n", Term::from_field_i64(OneDocIndex::kJ, 0));
  struct Case {
    const char* name;
    TermBound lo, hi;
    std::string error;
  };
  const std::string unsupported =
      "An invalid argument was passed: 'unsupported value bytes type in json term value_bytes Json'";
  const std::vector<Case> cases = {
      {"an IP field up to a number", TermBound::included(ip),
       TermBound::included(Term::from_field_u64(OneDocIndex::kTypedIp, 9)),
       "An invalid argument was passed: 'Expected ip address'"},
      {"a JSON boolean", TermBound::included(OneDocIndex::json("ok", Term::from_field_bool(OneDocIndex::kJ, false))),
       open_end(), unsupported},
      {"a JSON number up to a text", TermBound::included(n),
       TermBound::included(OneDocIndex::json("n", Term::from_field_text(OneDocIndex::kJ, "z"))), unsupported},
      {"a JSON text up to a number",
       TermBound::included(OneDocIndex::json("s", Term::from_field_text(OneDocIndex::kJ, "a"))), TermBound::included(n),
       unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ix.count(c.lo, c.hi);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // The same bounds of the right kinds find the document.
  auto ips = ix.count(TermBound::included(ip), open_end());
  ASSERT_TRUE(ips) << ips.error().to_string();
  EXPECT_EQ(*ips, 1u);
  auto ns = ix.count(TermBound::included(n), open_end());
  ASSERT_TRUE(ns) << ns.error().to_string();
  EXPECT_EQ(*ns, 1u);
}

TEST(RangeEndToEndDeathTest, JsonBoundWithoutAPathStops) {
  const OneDocIndex ix;
  Term no_path = Term::with_capacity(4);
  no_path.set_field(OneDocIndex::kJ);
  no_path.set_type(Type::Json);
  no_path.append_bytes("n");
  EXPECT_DEATH((void)ix.count(TermBound::included(no_path), open_end()), "expected json type in term");
}

}  // namespace
}  // namespace zelkor::quarlen::query
