#pragma once
// The big-endian record encoding shared by objects, events, schema rows and
// the kernel's job rows.
//
//   u8 / bool      1 byte (bool: 0 or 1)
//   u32, u64, i64  4 / 8 bytes big-endian
//   f32, f64       the big-endian bytes of the IEEE bits
//   byte string    u64 length L, then L bytes
//   text           byte string holding valid UTF-8
//   optional text  byte 0, or byte 1 followed by the text
//   KOID           16 raw bytes
//   hash           32 raw bytes; optional hash: byte 0, or 1 + 32 bytes
//   optional u32   byte 0, or 1 + u32
//   enumeration    1 byte, its tag
//   list           u64 count, then the items
//   Value          tag byte (ValueKind) then its payload: Null nothing; Bool
//                  1 byte; Int i64; Float f64; Text text; Bytes byte string;
//                  List u64 count + values; Map as a map
//   map            u64 count, then (key text, Value) pairs, written in
//                  ascending key order so equal maps encode to equal bytes
//   Origin         tag byte 0-4; tag 1 (Agent) followed by the name as text
//
// Every read of Dec either consumes exactly its item or fails with a CODEC
// error; after a failure the reader is not used again.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "model/enums.h"
#include "model/error.h"
#include "model/event.h"
#include "model/koid.h"
#include "model/object.h"
#include "model/origin.h"
#include "model/value.h"

namespace zelkor::model {

// Deepest List/Map nesting a decoder accepts (the outermost value is depth
// 1). Far beyond any real object; it keeps a crafted record from exhausting
// the stack of the recursive readers. Deeper input fails with CODEC
// "value nesting deeper than 128".
inline constexpr size_t kMaxValueDepth = 128;

// Whether every value of `m` nests at most kMaxValueDepth deep (a value
// directly in the map is depth 1), i.e. whether a record holding the map can
// be read back. Writers that accept values from callers check this before
// they commit, so nothing is stored that no reader accepts. Iterative.
bool within_nesting_limit(const Value::Map& m);

// Advance reservation caps of counted lists (a larger count is read item by
// item until the data runs out). Reservations are further bounded by the
// bytes actually present, so a corrupt count never drives an allocation.
inline constexpr uint64_t kRecordListReserveCap = 4096;
inline constexpr uint64_t kValueListReserveCap = 1024;
inline constexpr uint64_t kEmbeddingReserveCap = 1u << 20;

class Enc {
 public:
  Enc() = default;
  explicit Enc(common::Bytes initial) : buf_(std::move(initial)) {}

  void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(uint32_t v) { common::put_u32_be(buf_, v); }
  void u64(uint64_t v) { common::put_u64_be(buf_, v); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f32(float v);
  void f64(double v);
  void raw(std::string_view b) { buf_.append(b); }
  void bytes(std::string_view b) {
    u64(b.size());
    raw(b);
  }
  void str(std::string_view s) { bytes(s); }
  void opt_str(const std::optional<std::string>& s);
  void koid(const KOID& k) { raw(k.raw()); }
  void hash(const Hash256& h) { buf_.append(reinterpret_cast<const char*>(h.data()), h.size()); }
  void opt_hash(const std::optional<Hash256>& h);
  void opt_u32(const std::optional<uint32_t>& v);
  template <class E>
  void tag(E v) {
    u8(static_cast<uint8_t>(v));
  }
  void count(uint64_t n) { u64(n); }

  const common::Bytes& buffer() const { return buf_; }
  common::Bytes& buffer() { return buf_; }
  common::Bytes finish() && { return std::move(buf_); }

 private:
  common::Bytes buf_;
};

void enc_value(Enc& e, const Value& v);
void enc_map(Enc& e, const Value::Map& m);
void enc_origin(Enc& e, const Origin& o);

class Dec {
 public:
  explicit Dec(std::string_view data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // Fixed-width reads ("truncated u8", "truncated u32", ...). Inline: they
  // are the bulk of every decode.
  Result<uint8_t> u8() {
    if (remaining() < 1) return std::unexpected(truncated_error("u8"));
    return static_cast<uint8_t>(data_[pos_++]);
  }
  Result<bool> boolean();  // "invalid bool tag {}" for a byte other than 0/1
  Result<uint32_t> u32() { return fixed<uint32_t>("u32"); }
  Result<uint64_t> u64() { return fixed<uint64_t>("u64"); }
  Result<int64_t> i64() {
    auto v = fixed<uint64_t>("i64");
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<int64_t>(*v);
  }
  Result<float> f32() {
    auto v = fixed<uint32_t>("f32");
    if (!v) return std::unexpected(std::move(v).error());
    return std::bit_cast<float>(*v);
  }
  Result<double> f64() {
    auto v = fixed<uint64_t>("f64");
    if (!v) return std::unexpected(std::move(v).error());
    return std::bit_cast<double>(*v);
  }
  // The next n bytes, borrowed from the input ("truncated bytes").
  Result<std::string_view> raw(uint64_t n) {
    if (n > remaining()) return std::unexpected(truncated_error("bytes"));
    auto out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  // u64 length + bytes ("truncated byte string" when fewer remain).
  Result<common::Bytes> bytes();
  // As bytes(), borrowed.
  Result<std::string_view> bytes_view() {
    const uint64_t len = ZK_TRY(u64());
    // Compared against what is left, so no length can overflow the position.
    if (len > remaining()) return std::unexpected(truncated_error("byte string"));
    auto out = data_.substr(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return out;
  }
  // A byte string that must be UTF-8 ("invalid utf-8").
  Result<std::string> str();
  Result<std::string_view> str_view();
  Result<std::optional<std::string>> opt_str();  // "invalid option tag {}"
  Result<KOID> koid();                           // "truncated koid"
  Result<Hash256> hash256();                     // "truncated hash256"
  Result<std::optional<Hash256>> opt_hash256();
  // Fails with "trailing {} bytes" unless every byte was read.
  Result<void> finish() const;

  // Moves the position; used by skip_value. "truncated bytes" when n bytes
  // are not there.
  Result<void> skip(uint64_t n) {
    if (n > remaining()) return std::unexpected(truncated_error("bytes"));
    pos_ += static_cast<size_t>(n);
    return {};
  }

 private:
  // CODEC "truncated {what}"; out of line, off the fast path.
  [[gnu::cold]] static KError truncated_error(std::string_view what);

  template <class T>
  Result<T> fixed(std::string_view what) {
    if (remaining() < sizeof(T)) return std::unexpected(truncated_error(what));
    T v;
    if constexpr (sizeof(T) == 4) {
      v = common::get_u32_be(data_.data() + pos_);
    } else {
      v = common::get_u64_be(data_.data() + pos_);
    }
    pos_ += sizeof(T);
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Optional u32: "invalid opt_u32 tag {}".
Result<std::optional<uint32_t>> dec_opt_u32(Dec& d);

// Enumeration tag readers: "invalid {word} tag {byte}" with the words
// "lifecycle", "action", "effect", "direction", "event kind".
template <class E>
Result<E> dec_tag(Dec& d);
template <>
Result<LifecycleState> dec_tag<LifecycleState>(Dec& d);
template <>
Result<Action> dec_tag<Action>(Dec& d);
template <>
Result<Effect> dec_tag<Effect>(Dec& d);
template <>
Result<Direction> dec_tag<Direction>(Dec& d);
template <>
Result<EventKind> dec_tag<EventKind>(Dec& d);

// The two-valued constraint timing of schema rows, as its raw tag (0 or 1):
// "invalid timing tag {}".
Result<uint8_t> dec_timing(Dec& d);

Result<Origin> dec_origin(Dec& d);  // "invalid origin tag {}"
Result<Value> dec_value(Dec& d);    // "invalid value tag {}", nesting limit
// Pairs may come in any order; a repeated key keeps the later value.
Result<Value::Map> dec_map(Dec& d);
// Passes over one encoded Value without building it. Lighter checks than
// dec_value: Bool bytes and UTF-8 are not tested; Int/Float and string bodies
// report "truncated bytes". Same nesting limit.
Result<void> skip_value(Dec& d);

// ---- Object record --------------------------------------------------------
//
//   koid 16 | version u64 | commit_ts u64 | type_name text | tenant opt text
//   | schema_version u32 | tags (u64 count, texts) | properties map
//   | semantic: 0, or 1 + [embedding_model opt text | embedding: 0, or
//     1 + u64 count + f32s | confidence: 0, or 1 + f32 | source opt text
//     | summary opt text]
//   | relationships (u64 count; rel_type text, target 16, direction tag)
//   | history (u64 count; seq u64, kind tag, ts u64)
//   | owner text | acl (u64 count; principal text, action tag, effect tag)
//   | label opt text | lifecycle tag | origin | provenance map
//
// No length prefix, magic or checksum of its own. The stored form prefixes
// the 8-byte header "ZLW1" + u32 format version 1.

inline constexpr std::string_view kWireMagic = "ZLW1";
inline constexpr uint32_t kWireVersion = 1;
inline constexpr size_t kWireHeaderSize = 8;

// The bare record; content digests and MACs are taken over these bytes.
common::Bytes encode_ko(const KnowledgeObject& ko);
void encode_ko_into(Enc& e, const KnowledgeObject& ko);
// Header + record: what the kernel stores.
common::Bytes encode_ko_wire(const KnowledgeObject& ko);
// A bare record; every byte must be used.
Result<KnowledgeObject> decode_ko(std::string_view record);
// A stored value, with or without the header: a value of at least 8 bytes
// starting with "ZLW1" and three zero bytes carries the header and its 8th
// byte must be 1 (else "unknown wire format version {}"); any other value is
// decoded whole as a bare record.
Result<KnowledgeObject> decode_ko_stored(std::string_view stored);
// As decode_ko_stored, with the same checks and errors, but keeping only
// what a caller that shows objects reads: KOID, version, commit stamp, type
// name, schema version, properties, lifecycle and origin. Every other part
// is left at its default.
Result<KnowledgeObject> decode_ko_shown(std::string_view stored);
// As decode_ko_shown, keeping of the properties only those named in
// `properties` (the others are checked alike and dropped).
Result<KnowledgeObject> decode_ko_shown(std::string_view stored, std::span<const std::string> properties);
// The same into `ko`, which must be default-constructed (a scan decodes
// into the place the object is kept in); after a failure `ko` holds no
// meaning. A fast path reads the records it takes in its stride; every
// other record is read by decode_ko_shown_checked_into, which gives the
// error.
Result<void> decode_ko_shown_into(std::string_view stored, KnowledgeObject& ko,
                                  std::optional<std::span<const std::string>> properties = std::nullopt);
// The same with every field read by the checked reader: the reference of
// the fast path.
Result<void> decode_ko_shown_checked_into(std::string_view stored, KnowledgeObject& ko,
                                          std::optional<std::span<const std::string>> properties = std::nullopt);

// As decode_ko_stored, with the same checks and errors, but keeping only
// what a search reads to decide whether it lists an object and to score
// it: KOID, version, commit stamp, type name, tenant, schema version, the
// semantic block, owner, access list, lifecycle and origin; of the
// properties only those named in `properties`, of the provenance only the
// validity bounds ("valid_from", "valid_to"). Every other part is left at
// its default. What it keeps equals the whole decode's, so access checks,
// KnowledgeObject::valid_at, a test of the kept properties and the
// embedding answer alike on both.
Result<KnowledgeObject> decode_ko_access(std::string_view stored, std::span<const std::string> properties);

// ---- Event record ---------------------------------------------------------
//
//   seq u64 | koid 16 | version u64 | kind tag | origin | principal text
//   | ts u64 | content_hash 32 | prev_hash 32 | chain_hash 32
//   | mac opt hash | note opt text

common::Bytes encode_ke(const KnowledgeEvent& ev);
Result<KnowledgeEvent> decode_ke(std::string_view record);

}  // namespace zelkor::model
