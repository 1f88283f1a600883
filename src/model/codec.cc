/*
 * Converts values, object records and event records to bytes and back. Enc appends fields in a
 * fixed order without names, and Dec reads them in that same order, so the encoder and every
 * reader of a record must change together. An object can be decoded whole or in part; a partial
 * decode still checks the parts it drops, so damage is reported alike. The shown decode first
 * tries a quick read that can only succeed or give up, and on giving up runs the checked read,
 * which produces the error text.
 */
#include "model/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "model/record_cursor.h"
#include "model/utf8.h"

namespace zelkor::model {

namespace {

KError truncated(std::string_view what) { return KError::codec(fmt::format("truncated {}", what)); }

KError too_deep() {
  return KError::codec(fmt::format("value nesting deeper than {}", kMaxValueDepth));
}

// Room to reserve for `count` items of at least `min_item_bytes` each: never
// more than the cap, and never more than the bytes left could hold, so a
// corrupt count cannot make the reader allocate for it.
size_t reserve_for(uint64_t count, uint64_t cap, size_t remaining, size_t min_item_bytes) {
  // With 100 bytes left and 25 bytes per item, at most 4 slots are reserved whatever the count
  // says. The max keeps an item size of 0 from dividing by zero.
  uint64_t fit = remaining / std::max<size_t>(min_item_bytes, 1);
  return static_cast<size_t>(std::min({count, cap, fit}));
}

}  // namespace

// Walks the values with its own stack instead of recursion, so a very deep value cannot exhaust
// the call stack before it is refused. The map's direct values are level 1, the same numbering
// dec_map uses; an empty map passes.
bool within_nesting_limit(const Value::Map& m) {
  std::vector<std::pair<const Value*, size_t>> stack;
  for (const auto& [k, v] : m) stack.emplace_back(&v, 1);
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    // Children are pushed without a test and refused here when popped, so one check covers lists
    // and maps alike.
    if (depth > kMaxValueDepth) return false;
    if (const auto* l = v->if_list()) {
      for (const auto& item : *l) stack.emplace_back(&item, depth + 1);
    } else if (const auto* mm = v->if_map()) {
      for (const auto& [k, item] : *mm) stack.emplace_back(&item, depth + 1);
    }
  }
  return true;
}

// ---- Enc ------------------------------------------------------------------

void Enc::f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
// Writes the bit pattern, not a rounded or printed number, so -0.0 stays distinct from 0.0.
void Enc::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

// An absent text is the single byte 0, while an empty one is a 1 followed by a length of 0, so the
// two stay apart after a round trip.
void Enc::opt_str(const std::optional<std::string>& s) {
  if (!s) {
    u8(0);
    return;
  }
  u8(1);
  str(*s);
}

void Enc::opt_hash(const std::optional<Hash256>& h) {
  if (!h) {
    u8(0);
    return;
  }
  u8(1);
  hash(*h);
}

void Enc::opt_u32(const std::optional<uint32_t>& v) {
  if (!v) {
    u8(0);
    return;
  }
  u8(1);
  u32(*v);
}

// The tag byte is the enumerator's own number, and the decoders switch on the literals 0 to 7, so
// renumbering ValueKind would change the stored form. Depth is not tested here: a map that
// within_nesting_limit refuses would still be encoded, but dec_map would then reject its bytes.
void enc_value(Enc& e, const Value& v) {
  e.u8(static_cast<uint8_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null:
      return;
    case ValueKind::Bool:
      e.boolean(v.as_bool());
      return;
    case ValueKind::Int:
      e.i64(v.as_int());
      return;
    case ValueKind::Float:
      e.f64(v.as_float());
      return;
    case ValueKind::Text:
      e.str(v.as_text());
      return;
    case ValueKind::Bytes:
      e.bytes(v.as_bytes());
      return;
    case ValueKind::List:
      e.count(v.as_list().size());
      for (const auto& item : v.as_list()) enc_value(e, item);
      return;
    case ValueKind::Map:
      enc_map(e, v.as_map());
      return;
  }
}

void enc_map(Enc& e, const Value::Map& m) {
  // std::map iterates in ascending byte order of the keys.
  e.count(m.size());
  for (const auto& [k, v] : m) {
    e.str(k);
    enc_value(e, v);
  }
}

void enc_origin(Enc& e, const Origin& o) {
  e.u8(static_cast<uint8_t>(o.kind));
  // The name follows for agents alone, and dec_origin reads one only after tag 1. Writing it for
  // another kind would shift all later fields.
  if (o.kind == Origin::Kind::Agent) e.str(o.agent_name);
}

// ---- Dec ------------------------------------------------------------------

KError Dec::truncated_error(std::string_view what) { return truncated(what); }

// Bytes other than 0 and 1 are refused instead of counting as true, so each bool has a single
// encoding.
Result<bool> Dec::boolean() {
  uint8_t b = ZK_TRY(u8());
  if (b > 1) return std::unexpected(KError::codec(fmt::format("invalid bool tag {}", b)));
  return b == 1;
}

Result<common::Bytes> Dec::bytes() {
  std::string_view v = ZK_TRY(bytes_view());
  return common::Bytes(v);
}

// The UTF-8 test sits here so that str, opt_str and the checks that build nothing refuse the same
// texts. bytes() goes straight to bytes_view, as byte strings may hold anything.
Result<std::string_view> Dec::str_view() {
  std::string_view v = ZK_TRY(bytes_view());
  if (!valid_utf8(v)) return std::unexpected(KError::codec("invalid utf-8"));
  return v;
}

Result<std::string> Dec::str() {
  std::string_view v = ZK_TRY(str_view());
  return std::string(v);
}

Result<std::optional<std::string>> Dec::opt_str() {
  uint8_t t = ZK_TRY(u8());
  if (t == 0) return std::optional<std::string>();
  if (t != 1) return std::unexpected(KError::codec(fmt::format("invalid option tag {}", t)));
  std::string s = ZK_TRY(str());
  return std::optional<std::string>(std::move(s));
}

Result<KOID> Dec::koid() {
  // Tested before the copy, and the position moves only after it, so a failed read leaves the
  // position where it was.
  if (remaining() < KOID::kSize) return std::unexpected(truncated("koid"));
  KOID k;
  std::memcpy(k.bytes.data(), data_.data() + pos_, KOID::kSize);
  pos_ += KOID::kSize;
  return k;
}

Result<Hash256> Dec::hash256() {
  Hash256 h;
  if (remaining() < h.size()) return std::unexpected(truncated("hash256"));
  std::memcpy(h.data(), data_.data() + pos_, h.size());
  pos_ += h.size();
  return h;
}

Result<std::optional<Hash256>> Dec::opt_hash256() {
  uint8_t t = ZK_TRY(u8());
  if (t == 0) return std::optional<Hash256>();
  if (t != 1) return std::unexpected(KError::codec(fmt::format("invalid option tag {}", t)));
  Hash256 h = ZK_TRY(hash256());
  return std::optional<Hash256>(h);
}

// Called last by the record decoders. Without it, a record followed by extra bytes would decode as
// if it were well formed.
Result<void> Dec::finish() const {
  if (remaining() != 0) {
    return std::unexpected(KError::codec(fmt::format("trailing {} bytes", remaining())));
  }
  return {};
}

// Differs from the other optional reads in its message, which says opt_u32 where they say option.
Result<std::optional<uint32_t>> dec_opt_u32(Dec& d) {
  uint8_t t = ZK_TRY(d.u8());
  if (t == 0) return std::optional<uint32_t>();
  if (t != 1) return std::unexpected(KError::codec(fmt::format("invalid opt_u32 tag {}", t)));
  uint32_t v = ZK_TRY(d.u32());
  return std::optional<uint32_t>(v);
}

namespace {

// from_tag yields nothing for a byte that is no enumerator, and that becomes the error. `word`
// serves the message alone, as in "invalid effect tag 200".
template <class E>
Result<E> dec_enum(Dec& d, std::string_view word) {
  uint8_t t = ZK_TRY(d.u8());
  auto v = from_tag<E>(t);
  if (!v) return std::unexpected(KError::codec(fmt::format("invalid {} tag {}", word, t)));
  return *v;
}

}  // namespace

template <>
Result<LifecycleState> dec_tag<LifecycleState>(Dec& d) {
  return dec_enum<LifecycleState>(d, "lifecycle");
}
template <>
Result<Action> dec_tag<Action>(Dec& d) {
  return dec_enum<Action>(d, "action");
}
template <>
Result<Effect> dec_tag<Effect>(Dec& d) {
  return dec_enum<Effect>(d, "effect");
}
template <>
Result<Direction> dec_tag<Direction>(Dec& d) {
  return dec_enum<Direction>(d, "direction");
}
template <>
Result<EventKind> dec_tag<EventKind>(Dec& d) {
  return dec_enum<EventKind>(d, "event kind");
}

// Returns the raw 0 or 1 after the range test; giving it a meaning is left to the caller.
Result<uint8_t> dec_timing(Dec& d) {
  uint8_t t = ZK_TRY(d.u8());
  if (t > 1) return std::unexpected(KError::codec(fmt::format("invalid timing tag {}", t)));
  return t;
}

// The case numbers must match the values of Origin::Kind, because enc_origin writes the enumerator
// as a number and decode_shown_fast casts the byte straight back.
Result<Origin> dec_origin(Dec& d) {
  uint8_t t = ZK_TRY(d.u8());
  switch (t) {
    case 0:
      return Origin::human();
    case 1: {
      std::string name = ZK_TRY(d.str());
      return Origin::agent(std::move(name));
    }
    case 2:
      return Origin::semantic_enrichment();
    case 3:
      return Origin::reason();
    case 4:
      return Origin::system();
    default:
      return std::unexpected(KError::codec(fmt::format("invalid origin tag {}", t)));
  }
}

namespace {

// Declared ahead because values and maps decode each other: a map holds values, and a value may be
// a map.
Result<Value::Map> dec_map_at(Dec& d, size_t depth);

// `depth` is the nesting level of the value being read (1 = outermost).
Result<Value> dec_value_at(Dec& d, size_t depth) {
  // Tested before any byte is read, so the limit also bounds the recursion that hostile or damaged
  // nesting could cause.
  if (depth > kMaxValueDepth) return std::unexpected(too_deep());
  uint8_t t = ZK_TRY(d.u8());
  switch (t) {
    case 0:
      return Value::null();
    case 1: {
      bool b = ZK_TRY(d.boolean());
      return Value::boolean(b);
    }
    case 2: {
      int64_t i = ZK_TRY(d.i64());
      return Value::integer(i);
    }
    case 3: {
      double f = ZK_TRY(d.f64());
      return Value::floating(f);
    }
    case 4: {
      std::string s = ZK_TRY(d.str());
      return Value::text(std::move(s));
    }
    case 5: {
      common::Bytes b = ZK_TRY(d.bytes());
      return Value::bytes(std::move(b));
    }
    case 6: {
      // The count is not trusted. The reservation is bounded by the bytes left, and since an item
      // takes at least its tag byte, a count that is too large ends in a truncation error at the
      // first missing item.
      uint64_t n = ZK_TRY(d.u64());
      Value::List items;
      items.reserve(reserve_for(n, kValueListReserveCap, d.remaining(), 1));
      for (uint64_t i = 0; i < n; ++i) {
        Value item = ZK_TRY(dec_value_at(d, depth + 1));
        items.push_back(std::move(item));
      }
      return Value::list(std::move(items));
    }
    case 7: {
      // The map itself is at `depth`, so its values are one deeper, just like the items of a list.
      Value::Map m = ZK_TRY(dec_map_at(d, depth + 1));
      return Value::map(std::move(m));
    }
    default:
      return std::unexpected(KError::codec(fmt::format("invalid value tag {}", t)));
  }
}

// `depth` is the level of the map's values.
Result<Value::Map> dec_map_at(Dec& d, size_t depth) {
  uint64_t n = ZK_TRY(d.u64());
  // If a key is repeated, the later value replaces the earlier one. decode_shown_fast and
  // dec_map_only follow the same rule.
  Value::Map m;
  for (uint64_t i = 0; i < n; ++i) {
    std::string k = ZK_TRY(d.str());
    Value v = ZK_TRY(dec_value_at(d, depth));
    // Keys normally arrive in order: the end hint makes each insert O(1).
    m.insert_or_assign(m.end(), std::move(k), std::move(v));
  }
  return m;
}

// Moves past a value using its tag and lengths alone. Unlike check_value_at it accepts any byte as
// a bool and does not test texts for UTF-8, so a successful skip does not prove that the value
// would decode.
Result<void> skip_value_at(Dec& d, size_t depth) {
  if (depth > kMaxValueDepth) return std::unexpected(too_deep());
  uint8_t t = ZK_TRY(d.u8());
  switch (t) {
    case 0:
      return {};
    case 1:
      // Tested ahead of the skip so that a missing bool byte is reported as a truncated u8, the
      // way reading the byte would report it.
      if (d.remaining() < 1) return std::unexpected(truncated("u8"));
      return d.skip(1);
    case 2:
    // Ints and floats both take 8 bytes, so one skip serves for the two.
    case 3:
      return d.skip(8);
    case 4:
    case 5: {
      uint64_t len = ZK_TRY(d.u64());
      return d.skip(len);
    }
    case 6: {
      uint64_t n = ZK_TRY(d.u64());
      // Items have no common size, so each must be walked to find where the list ends.
      for (uint64_t i = 0; i < n; ++i) ZK_CHECK(skip_value_at(d, depth + 1));
      return {};
    }
    case 7: {
      uint64_t n = ZK_TRY(d.u64());
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t klen = ZK_TRY(d.u64());
        ZK_CHECK(d.skip(klen));
        ZK_CHECK(skip_value_at(d, depth + 1));
      }
      return {};
    }
    default:
      return std::unexpected(KError::codec(fmt::format("invalid value tag {}", t)));
  }
}

// Needed ahead of check_value_at for the same mutual recursion as in the decoding pair.
Result<void> check_map_at(Dec& d, size_t depth);

// Reads a value as dec_value_at does, with the same checks and errors,
// building nothing.
Result<void> check_value_at(Dec& d, size_t depth) {
  if (depth > kMaxValueDepth) return std::unexpected(too_deep());
  uint8_t t = ZK_TRY(d.u8());
  switch (t) {
    case 0:
      return {};
    case 1:
      // Read through boolean() and not skipped, so that a byte above 1 fails here exactly as it
      // does in dec_value_at. The other cases likewise use the typed read for its checks.
      ZK_CHECK(d.boolean());
      return {};
    case 2:
      ZK_CHECK(d.i64());
      return {};
    case 3:
      ZK_CHECK(d.f64());
      return {};
    case 4:
      ZK_CHECK(d.str_view());
      return {};
    case 5:
      ZK_CHECK(d.bytes_view());
      return {};
    case 6: {
      uint64_t n = ZK_TRY(d.u64());
      for (uint64_t i = 0; i < n; ++i) ZK_CHECK(check_value_at(d, depth + 1));
      return {};
    }
    case 7:
      return check_map_at(d, depth + 1);
    default:
      return std::unexpected(KError::codec(fmt::format("invalid value tag {}", t)));
  }
}

// As dec_map_at, building nothing.
Result<void> check_map_at(Dec& d, size_t depth) {
  uint64_t n = ZK_TRY(d.u64());
  for (uint64_t i = 0; i < n; ++i) {
    // Keys are texts too, so invalid UTF-8 in a dropped map's key is still an error.
    ZK_CHECK(d.str_view());
    ZK_CHECK(check_value_at(d, depth));
  }
  return {};
}

}  // namespace

// These entries start the count at level 1. A bare map's values are level 1, whereas the same map
// read through dec_value is itself level 1 and its values are level 2.
Result<Value> dec_value(Dec& d) { return dec_value_at(d, 1); }
Result<Value::Map> dec_map(Dec& d) { return dec_map_at(d, 1); }
Result<void> skip_value(Dec& d) { return skip_value_at(d, 1); }

// ---- Object record --------------------------------------------------------

namespace {

void put_f32_array(common::Bytes& out, const std::vector<float>& v) {
  // The old size must be taken before the resize, as it is where the floats begin. Growing once
  // lets the loop write in place instead of appending number by number.
  size_t at = out.size();
  out.resize(at + 4 * v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t be = std::bit_cast<uint32_t>(v[i]);
    // The stored order is big-endian, which dec_semantic reads back with get_u32_be. 1.0f has the
    // bits 3F800000 and is written as the bytes 3F 80 00 00 on any host.
    if constexpr (std::endian::native == std::endian::little) be = std::byteswap(be);
    // Copied bytewise because the target follows texts of any length and need not be aligned for a
    // 4-byte write.
    std::memcpy(out.data() + at + 4 * i, &be, 4);
  }
}

// A cheap guess of the record size (fixed part, embedding, a little per
// property), to grow the buffer once instead of many times.
size_t size_hint(const KnowledgeObject& ko) {
  // Three properties and one relationship give 256 + 64 * 4 = 512 bytes; an embedding of 768
  // floats adds 3072. A guess that is too low costs a further growth of the buffer, nothing else.
  size_t n = 256 + 64 * (ko.properties.size() + ko.provenance.size() + ko.relationships.size());
  if (ko.semantic && ko.semantic->embedding) n += 4 * ko.semantic->embedding->size();
  return n;
}

}  // namespace

// This order of fields is the record format. decode_ko_into and decode_shown_fast both repeat it
// step by step, so a field added or moved here must be added or moved in both.
void encode_ko_into(Enc& e, const KnowledgeObject& ko) {
  e.koid(ko.koid);
  e.u64(ko.version);
  e.u64(ko.commit_ts);
  e.str(ko.metadata.type_name);
  e.opt_str(ko.metadata.tenant);
  e.u32(ko.metadata.schema_version);
  e.count(ko.metadata.tags.size());
  for (const auto& t : ko.metadata.tags) e.str(t);
  enc_map(e, ko.properties);
  if (!ko.semantic) {
    e.u8(0);
  } else {
    const SemanticBlock& s = *ko.semantic;
    e.u8(1);
    e.opt_str(s.embedding_model);
    // The embedding has a presence byte of its own, so a semantic block without an embedding
    // differs from one whose embedding is empty.
    if (!s.embedding) {
      e.u8(0);
    } else {
      e.u8(1);
      e.count(s.embedding->size());
      // Appended straight to the encoder's buffer after the count, so the decoder finds 4 bytes
      // per counted float with nothing in between.
      put_f32_array(e.buffer(), *s.embedding);
    }
    if (!s.confidence) {
      e.u8(0);
    } else {
      e.u8(1);
      e.f32(*s.confidence);
    }
    e.opt_str(s.source);
    e.opt_str(s.summary);
  }
  e.count(ko.relationships.size());
  for (const auto& r : ko.relationships) {
    e.str(r.rel_type);
    e.koid(r.target);
    e.tag(r.direction);
  }
  e.count(ko.history.size());
  for (const auto& h : ko.history) {
    e.u64(h.seq);
    e.tag(h.kind);
    e.u64(h.ts);
  }
  e.str(ko.security.owner);
  e.count(ko.security.acl.size());
  for (const auto& a : ko.security.acl) {
    e.str(a.principal);
    e.tag(a.action);
    e.tag(a.effect);
  }
  e.opt_str(ko.security.label);
  e.tag(ko.lifecycle);
  enc_origin(e, ko.origin);
  enc_map(e, ko.provenance);
}

// Gives the bare record. encode_ko_wire puts the magic and version in front of the same bytes, and
// decode_ko_stored accepts both forms while decode_ko takes the bare one alone.
common::Bytes encode_ko(const KnowledgeObject& ko) {
  Enc e;
  e.buffer().reserve(size_hint(ko));
  encode_ko_into(e, ko);
  return std::move(e).finish();
}

common::Bytes encode_ko_wire(const KnowledgeObject& ko) {
  Enc e;
  e.buffer().reserve(kWireHeaderSize + size_hint(ko));
  e.raw(kWireMagic);
  // Takes four bytes. stored_record matches the first three as zeros and compares the last with
  // kWireVersion.
  e.u32(kWireVersion);
  encode_ko_into(e, ko);
  return std::move(e).finish();
}

namespace {

// Reads a byte that says whether an optional part follows. `what` names the part in the error, so
// that a bad byte points at the field it was found in.
Result<uint8_t> presence(Dec& d, std::string_view what) {
  uint8_t t = ZK_TRY(d.u8());
  if (t > 1) return std::unexpected(KError::codec(fmt::format("invalid {} tag {}", what, t)));
  return t;
}

Result<SemanticBlock> dec_semantic(Dec& d) {
  SemanticBlock s;
  s.embedding_model = ZK_TRY(d.opt_str());
  if (ZK_TRY(presence(d, "embedding")) == 1) {
    uint64_t n = ZK_TRY(d.u64());
    std::vector<float> v;
    // Divides the bytes left instead of multiplying the count: a corrupt count of 2^62 times 4
    // would wrap around to 0 and seem to fit. Past this test, n * 4 cannot overflow.
    if (n <= d.remaining() / 4) {
      // Every float is present: convert them in one pass.
      std::string_view raw = ZK_TRY(d.raw(n * 4));
      v.resize(static_cast<size_t>(n));
      for (size_t i = 0; i < v.size(); ++i) {
        v[i] = std::bit_cast<float>(common::get_u32_be(raw.data() + 4 * i));
      }
    } else {
      // Read until the data runs out, for the first truncation's message.
      v.reserve(reserve_for(n, kEmbeddingReserveCap, d.remaining(), 4));
      for (uint64_t i = 0; i < n; ++i) v.push_back(ZK_TRY(d.f32()));
    }
    s.embedding = std::move(v);
  }
  if (ZK_TRY(presence(d, "confidence")) == 1) s.confidence = ZK_TRY(d.f32());
  s.source = ZK_TRY(d.opt_str());
  s.summary = ZK_TRY(d.opt_str());
  return s;
}

// Smallest encodings of the list entries, for bounding reservations.
constexpr size_t kMinTagBytes = 8;            // empty text
// Made up of 8 for the length of an empty text, 16 for the KOID and 1 for the direction tag. These
// sizes must be true minimums, as decode_shown_fast also tests counts against them and too large a
// figure would make it give up on sound records.
constexpr size_t kMinRelationshipBytes = 25;  // text + koid + tag
constexpr size_t kMinEventRefBytes = 17;      // u64 + tag + u64
// An empty principal takes 8 bytes for its length, then one byte each for action and effect.
constexpr size_t kMinAclBytes = 10;           // text + two tags

// An optional text, checked as opt_str checks it, not kept.
Result<void> check_opt_str(Dec& d) {
  uint8_t t = ZK_TRY(d.u8());
  if (t == 0) return {};
  if (t != 1) return std::unexpected(KError::codec(fmt::format("invalid option tag {}", t)));
  ZK_CHECK(d.str_view());
  return {};
}

// As dec_semantic, building nothing.
Result<void> check_semantic(Dec& d) {
  ZK_CHECK(check_opt_str(d));
  if (ZK_TRY(presence(d, "embedding")) == 1) {
    uint64_t n = ZK_TRY(d.u64());
    // The same split as in dec_semantic, so that a count that does not fit ends at the same float
    // with the same message.
    if (n <= d.remaining() / 4) {
      ZK_CHECK(d.raw(n * 4));
    } else {
      for (uint64_t i = 0; i < n; ++i) ZK_CHECK(d.f32());
    }
  }
  if (ZK_TRY(presence(d, "confidence")) == 1) ZK_CHECK(d.f32());
  // Source, then summary; both are read in the order they were written.
  ZK_CHECK(check_opt_str(d));
  ZK_CHECK(check_opt_str(d));
  return {};
}

// dec_map's read of the properties, keeping only those named in `only`;
// the others are read with the same checks and errors and dropped.
Result<Value::Map> dec_map_only(Dec& d, std::span<const std::string> only) {
  uint64_t n = ZK_TRY(d.u64());
  Value::Map m;
  for (uint64_t i = 0; i < n; ++i) {
    // Read as a view, so a property that is about to be dropped costs no string copy.
    const std::string_view k = ZK_TRY(d.str_view());
    if (std::ranges::find(only, k) == only.end()) {
      // Level 1, as dec_map gives its values, so the nesting limit falls at the same depth whether
      // a property is kept or dropped.
      ZK_CHECK(check_value_at(d, 1));
      continue;
    }
    Value v = ZK_TRY(dec_value_at(d, 1));
    // Inserted without the end hint. A repeated name keeps its later value, as in dec_map.
    m.insert_or_assign(std::string(k), std::move(v));
  }
  return m;
}

// Which parts of a record a decode keeps; every other part is read with
// the same checks and errors and dropped.
enum class Parts {
  Whole,
  // What a caller that shows objects reads (decode_ko_shown).
  Shown,
  // What a search reads to list and score an object (decode_ko_access).
  Access,
};

// The provenance entries validity is read from (KnowledgeObject::valid_at).
const std::string kValidityNames[] = {"valid_from", "valid_to"};

// The record into `ko`, keeping the parts `P` names; of the properties,
// for Shown only those in `only` when it is given, for Access only those
// in `only`.
template <Parts P>
Result<void> decode_ko_into(Dec& d, KnowledgeObject& ko,
                            std::optional<std::span<const std::string>> only = std::nullopt) {
  // Compile-time constants, so each kind of decode is built without the branches it does not use
  // and tests nothing per item at run time.
  constexpr bool kWhole = P == Parts::Whole;
  constexpr bool kAccess = kWhole || P == Parts::Access;  // tenant, semantic block, owner, access list
  ko.koid = ZK_TRY(d.koid());
  ko.version = ZK_TRY(d.u64());
  ko.commit_ts = ZK_TRY(d.u64());
  ko.metadata.type_name = ZK_TRY(d.str());
  if constexpr (kAccess) {
    ko.metadata.tenant = ZK_TRY(d.opt_str());
  } else {
    // Read and checked even though it is dropped: the next field starts where this one ends, and
    // bad bytes must fail in each kind of decode.
    ZK_CHECK(check_opt_str(d));
  }
  ko.metadata.schema_version = ZK_TRY(d.u32());
  {
    uint64_t n = ZK_TRY(d.u64());
    if constexpr (kWhole) {
      // Reserved just where tags are kept; the other decodes leave the vector unallocated.
      ko.metadata.tags.reserve(reserve_for(n, kRecordListReserveCap, d.remaining(), kMinTagBytes));
    }
    for (uint64_t i = 0; i < n; ++i) {
      if constexpr (kWhole) {
        ko.metadata.tags.push_back(ZK_TRY(d.str()));
      } else {
        ZK_CHECK(d.str_view());
      }
    }
  }
  // Tested at run time because the Shown decode may come with or without a list of names. A whole
  // decode ignores the list.
  if (!kWhole && only) {
    ko.properties = ZK_TRY(dec_map_only(d, *only));
  } else if constexpr (P == Parts::Access) {
    // Without a list, an access decode keeps no properties, while a shown decode without one falls
    // through to the next branch and keeps them all.
    ko.properties = ZK_TRY(dec_map_only(d, {}));
  } else {
    ko.properties = ZK_TRY(dec_map(d));
  }
  if (ZK_TRY(presence(d, "semantic")) == 1) {
    if constexpr (kAccess) {
      ko.semantic = ZK_TRY(dec_semantic(d));
    } else {
      ZK_CHECK(check_semantic(d));
    }
  }
  {
    uint64_t n = ZK_TRY(d.u64());
    if constexpr (kWhole) {
      ko.relationships.reserve(reserve_for(n, kRecordListReserveCap, d.remaining(), kMinRelationshipBytes));
    }
    for (uint64_t i = 0; i < n; ++i) {
      RelationshipRef r;
      if constexpr (kWhole) {
        r.rel_type = ZK_TRY(d.str());
      } else {
        ZK_CHECK(d.str_view());
      }
      // Decoded into the local entry in each kind of decode, so that a bad direction tag is found
      // even when the relationship is then dropped.
      r.target = ZK_TRY(d.koid());
      r.direction = ZK_TRY(dec_tag<Direction>(d));
      if constexpr (kWhole) ko.relationships.push_back(std::move(r));
    }
  }
  {
    uint64_t n = ZK_TRY(d.u64());
    if constexpr (kWhole) {
      ko.history.reserve(reserve_for(n, kRecordListReserveCap, d.remaining(), kMinEventRefBytes));
    }
    for (uint64_t i = 0; i < n; ++i) {
      EventRef h;
      h.seq = ZK_TRY(d.u64());
      h.kind = ZK_TRY(dec_tag<EventKind>(d));
      h.ts = ZK_TRY(d.u64());
      if constexpr (kWhole) ko.history.push_back(h);
    }
  }
  if constexpr (kAccess) {
    ko.security.owner = ZK_TRY(d.str());
  } else {
    ZK_CHECK(d.str_view());
  }
  {
    uint64_t n = ZK_TRY(d.u64());
    if constexpr (kAccess) {
      ko.security.acl.reserve(reserve_for(n, kRecordListReserveCap, d.remaining(), kMinAclBytes));
    }
    for (uint64_t i = 0; i < n; ++i) {
      AclEntry a;
      if constexpr (kAccess) {
        a.principal = ZK_TRY(d.str());
      } else {
        ZK_CHECK(d.str_view());
      }
      a.action = ZK_TRY(dec_tag<Action>(d));
      a.effect = ZK_TRY(dec_tag<Effect>(d));
      if constexpr (kAccess) ko.security.acl.push_back(std::move(a));
    }
  }
  if constexpr (kWhole) {
    ko.security.label = ZK_TRY(d.opt_str());
  } else {
    ZK_CHECK(check_opt_str(d));
  }
  // Lifecycle and origin are set in each kind of decode, like the KOID, version and commit stamp
  // at the start.
  ko.lifecycle = ZK_TRY(dec_tag<LifecycleState>(d));
  ko.origin = ZK_TRY(dec_origin(d));
  if constexpr (kWhole) {
    ko.provenance = ZK_TRY(dec_map(d));
  } else if constexpr (P == Parts::Access) {
    // Keeps the two validity entries, so that valid_at can still be asked of an object decoded for
    // access.
    ko.provenance = ZK_TRY(dec_map_only(d, kValidityNames));
  } else {
    // The entries are checked and dropped, so the provenance of a shown object stays as the caller
    // passed it in, normally empty.
    ZK_CHECK(check_map_at(d, 1));
  }
  return d.finish();
}

// The record without its header, if it carries one.
Result<std::string_view> stored_record(std::string_view stored) {
  static constexpr std::string_view kPrefix("ZLW1\0\0\0", 7);
  // The length is tested first because byte 7 is read next. A value shorter than the header is
  // passed on as a bare record, and fails later if it is too short for one.
  if (stored.size() >= kWireHeaderSize && stored.substr(0, kPrefix.size()) == kPrefix) {
    auto version = static_cast<uint8_t>(stored[7]);
    // Refused here, before any field is read, since the layout behind another version number is
    // not known.
    if (version != kWireVersion) {
      return std::unexpected(KError::codec(fmt::format("unknown wire format version {}", version)));
    }
    return stored.substr(kWireHeaderSize);
  }
  return stored;
}

// check_value_at(d, 1)'s read; false where it fails.
bool check_value_fast(RecordCursor& c) {
  uint8_t t = 0;
  uint8_t b = 0;
  std::string_view v;
  // Peeks and does not consume the tag, so the default case can hand the whole value, tag
  // included, to check_value_at.
  if (!c.peek(t)) return false;
  switch (t) {
    case 0:
      return c.skip(1);
    case 1:
      return c.skip(1) && c.u8(b) && b <= 1;
    case 2:
    case 3:
      // One tag byte and 8 bytes of number.
      return c.skip(9);
    case 4:
      return c.skip(1) && c.text(v);
    case 5:
      return c.skip(1) && c.bytes(v);
    default:
      // Lists, maps and unknown tags go to the checked reader, which counts the nesting. Its error
      // is reduced to false here, and the later checked decode reports it in full.
      return c.checked([](Dec& d) { return check_value_at(d, 1).has_value(); });
  }
}

// The fast path (record_cursor.h) of decode_ko_into<Parts::Shown> over a record
// past its header, into a default-constructed `ko`: false wherever that
// read fails, and wherever this one gives up; `ko` then holds no meaning
// and the record is read again by decode_ko_into. Counts are tested against
// the bytes left before their items are read (a count that does not fit
// fails the checked read too, at its first missing item).
bool decode_shown_fast(std::string_view record, KnowledgeObject& ko,
                       std::optional<std::span<const std::string>> only) {
  RecordCursor c(record);
  std::string_view v;
  uint64_t n = 0;
  bool present = false;
  uint8_t t = 0;
  if (!c.raw(KOID::kSize, v)) return false;
  std::memcpy(ko.koid.bytes.data(), v.data(), KOID::kSize);
  if (!c.u64(ko.version) || !c.u64(ko.commit_ts) || !c.text(v)) return false;
  ko.metadata.type_name.assign(v);
  if (!c.skip_opt_text() || !c.u32(ko.metadata.schema_version)) return false;  // tenant
  // Refuses a count whose smallest items could not fit in the bytes left, so a corrupt count stops
  // here and not in the loop.
  if (!c.count(n, kMinTagBytes)) return false;
  for (; n > 0; --n) {
    if (!c.text(v)) return false;
  }

  PropertyMap& m = ko.properties;
  // At least 9 bytes per entry: 8 for the length of an empty name and 1 for the tag of a null
  // value.
  if (!c.count(n, kMinTagBytes + 1)) return false;  // name, value tag
  for (; n > 0; --n) {
    if (!c.text(v)) return false;
    if (only && std::ranges::find(*only, v) == only->end()) {
      // Dropped properties are still checked, or a record that the checked decode refuses could be
      // accepted here.
      if (!check_value_fast(c)) return false;
      continue;
    }
    // The name is built in its node (names normally arrive in ascending
    // order, so the end is the place); a repeated name finds its entry,
    // whose value is read over: the later value is kept, as dec_map keeps it.
    Value& value = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(v), std::tuple<>())->second;
    if (!read_value(c, value)) return false;
  }

  if (!c.presence(present)) return false;
  if (present) {
    if (!c.skip_opt_text() || !c.presence(present)) return false;  // embedding model
    // The count is tested first, which also keeps the product from overflowing: with 40 bytes
    // left, at most 10 floats pass.
    if (present && !(c.count(n, sizeof(float)) && c.skip(n * sizeof(float)))) return false;
    if (!c.presence(present) || (present && !c.skip(sizeof(float)))) return false;  // confidence
    if (!c.skip_opt_text() || !c.skip_opt_text()) return false;                     // source, summary
  }
  if (!c.count(n, kMinRelationshipBytes)) return false;
  for (; n > 0; --n) {
    if (!c.text(v) || !c.skip(KOID::kSize) || !c.tag(t, kDirectionCount)) return false;
  }
  if (!c.count(n, kMinEventRefBytes)) return false;
  for (; n > 0; --n) {
    if (!c.skip(8) || !c.tag(t, kEventKindCount) || !c.skip(8)) return false;
  }
  if (!c.text(v)) return false;  // owner
  if (!c.count(n, kMinAclBytes)) return false;
  for (; n > 0; --n) {
    if (!c.text(v) || !c.tag(t, kActionCount) || !c.tag(t, kEffectCount)) return false;
  }
  if (!c.skip_opt_text()) return false;  // label
  if (!c.tag(t, kLifecycleStateCount)) return false;
  // The byte becomes the enumerator without from_tag, so the range test just before it has to
  // admit exactly the valid tags.
  ko.lifecycle = static_cast<LifecycleState>(t);
  if (!c.tag(t, Origin::kKindCount)) return false;
  ko.origin.kind = static_cast<Origin::Kind>(t);
  // The same rule as enc_origin: a name follows for an agent and for no other kind.
  if (ko.origin.kind == Origin::Kind::Agent) {
    if (!c.text(v)) return false;
    ko.origin.agent_name.assign(v);
  }
  if (!c.count(n, kMinTagBytes + 1)) return false;  // provenance
  for (; n > 0; --n) {
    // Provenance is checked but not stored, matching the Shown branch of decode_ko_into.
    if (!c.text(v) || !check_value_fast(c)) return false;
  }
  // Does the work of Dec::finish. Leftover bytes give false, and the checked decode then reports
  // how many there are.
  return c.at_end();
}

}  // namespace

Result<KnowledgeObject> decode_ko(std::string_view record) {
  Dec d(record);
  KnowledgeObject ko;
  ZK_CHECK(decode_ko_into<Parts::Whole>(d, ko));
  return ko;
}

Result<KnowledgeObject> decode_ko_stored(std::string_view stored) {
  return decode_ko(ZK_TRY(stored_record(stored)));
}

Result<void> decode_ko_shown_into(std::string_view stored, KnowledgeObject& ko,
                                  std::optional<std::span<const std::string>> properties) {
  // An error from stored_record is not returned here. It falls through to the checked decode,
  // which meets it again and returns it.
  if (auto record = stored_record(stored); record && decode_shown_fast(*record, ko, properties)) return {};
  // The quick read may have filled some fields and properties before giving up, so they are
  // cleared; otherwise they could survive beside those of the second read.
  ko = KnowledgeObject();
  return decode_ko_shown_checked_into(stored, ko, properties);
}

// Fields that the Shown decode drops are not written, so `ko` should arrive default-constructed or
// it keeps what it held. On an error it may be partly filled.
Result<void> decode_ko_shown_checked_into(std::string_view stored, KnowledgeObject& ko,
                                          std::optional<std::span<const std::string>> properties) {
  Dec d(ZK_TRY(stored_record(stored)));
  return decode_ko_into<Parts::Shown>(d, ko, properties);
}

// An empty `properties` keeps none. There is no quick path here; the record goes through the
// checked decode directly.
Result<KnowledgeObject> decode_ko_access(std::string_view stored, std::span<const std::string> properties) {
  Dec d(ZK_TRY(stored_record(stored)));
  KnowledgeObject ko;
  ZK_CHECK(decode_ko_into<Parts::Access>(d, ko, properties));
  return ko;
}

Result<KnowledgeObject> decode_ko_shown(std::string_view stored) {
  KnowledgeObject ko;
  ZK_CHECK(decode_ko_shown_into(stored, ko));
  return ko;
}

// An empty span keeps no properties, unlike the overload without a span, which keeps them all.
Result<KnowledgeObject> decode_ko_shown(std::string_view stored, std::span<const std::string> properties) {
  KnowledgeObject ko;
  ZK_CHECK(decode_ko_shown_into(stored, ko, properties));
  return ko;
}

// ---- Event record ---------------------------------------------------------

common::Bytes encode_ke(const KnowledgeEvent& ev) {
  // An event record has no header and no version byte, so decode_ke depends on this exact order of
  // fields. Changing it would make events already stored unreadable.
  Enc e;
  e.u64(ev.seq);
  e.koid(ev.koid);
  e.u64(ev.version);
  e.tag(ev.kind);
  enc_origin(e, ev.origin);
  e.str(ev.principal);
  e.u64(ev.ts);
  e.hash(ev.content_hash);
  e.hash(ev.prev_hash);
  e.hash(ev.chain_hash);
  // Written as a single 0 when there is no value, so an event without one still has a byte at this
  // place.
  e.opt_hash(ev.mac);
  e.opt_str(ev.note);
  return std::move(e).finish();
}

Result<KnowledgeEvent> decode_ke(std::string_view record) {
  Dec d(record);
  KnowledgeEvent ev;
  ev.seq = ZK_TRY(d.u64());
  ev.koid = ZK_TRY(d.koid());
  ev.version = ZK_TRY(d.u64());
  // The tag and origin reads refuse unknown numbers, so an event of an unknown kind gives an error
  // and is not returned with a made-up kind.
  ev.kind = ZK_TRY(dec_tag<EventKind>(d));
  ev.origin = ZK_TRY(dec_origin(d));
  ev.principal = ZK_TRY(d.str());
  ev.ts = ZK_TRY(d.u64());
  ev.content_hash = ZK_TRY(d.hash256());
  ev.prev_hash = ZK_TRY(d.hash256());
  ev.chain_hash = ZK_TRY(d.hash256());
  ev.mac = ZK_TRY(d.opt_hash256());
  ev.note = ZK_TRY(d.opt_str());
  // The event is returned only if its fields used up the input exactly.
  ZK_CHECK(d.finish());
  return ev;
}

}  // namespace zelkor::model
