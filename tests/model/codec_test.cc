/*
 * Pins the exact byte layout of object and event records, values and small primitives, and the
 * exact error texts for bad input. Two tables of hex pieces hold the expected records, and
 * golden_object and golden_event build the same data in memory, so table and builder must change
 * together. join turns a table into bytes and offset_of finds a field in it, which lets tests cut
 * or damage one chosen place. Replaced global allocation functions record the largest request
 * while g_track is set, so tests can bound what a huge count makes a decoder allocate.
 */
#include "model/codec.h"
#include "model/schema_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace zelkor::model {
namespace {

// ---- Largest single allocation while armed --------------------------------
// Lets a test show that a hostile count does not drive an allocation.

thread_local bool g_track = false;
// Holds the largest request seen on this thread. Arming does not reset it, so a test sets it to 0
// first; being thread_local, it ignores requests made by other threads.
thread_local size_t g_largest = 0;

}  // namespace
}  // namespace zelkor::model

// The replacement pair below is malloc/free based; GCC cannot see that they
// match once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  // This replacement serves the whole test program, so it must not allocate through new itself.
  // new[] counts too, since its default version calls this one.
  if (zelkor::model::g_track && n > zelkor::model::g_largest) zelkor::model::g_largest = n;
  // malloc(0) may return null, which would look like a failure, while new must return a real
  // pointer for size 0; hence the request for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zelkor::model {
namespace {

// Expects pairs of digits 0-9 and a-f in lower case and does not check them; a last unpaired digit
// is dropped. For "4c" the halves are 4 and 12, giving 4 << 4 | 12 = 0x4c.
std::string unhex(std::string_view hex) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  }
  return out;
}

KOID koid_of(std::string_view hex) { return *KOID::from_hex(hex); }

// The golden object record, written out by hand from the layout, one named
// piece per field so that tests can find a field's offset.
struct Piece {
  const char* name;
  // Adjacent literals join into one string, so the gaps between quoted groups in the tables are
  // only for reading. offset_of relies on an even number of digits with no separators.
  const char* hex;
};
// The order is the order on the wire, and the properties stand in key order after their count of
// 6. A property is key length, key, tag and payload: prop_i is 1, "i", tag 2 and -2 in two's
// complement. Bytes that with_byte overwrites, such as direction or acl_action, start a piece of
// their own.
const std::vector<Piece> kGoldenObject = {
    {"koid", "000102030405060708090a0b0c0d0e0f"},
    {"version", "0000000000000003"},
    {"commit_ts", "0000000000001122"},
    {"type_name", "0000000000000003" "446f63"},
    {"tenant", "01" "0000000000000002" "7431"},
    {"schema_version", "00000002"},
    {"tags", "0000000000000001" "0000000000000001" "61"},
    {"properties", "0000000000000006"},
    {"prop_b", "0000000000000001" "62" "01" "01"},
    {"prop_f", "0000000000000001" "66" "03" "3ff8000000000000"},
    {"prop_i", "0000000000000001" "69" "02" "fffffffffffffffe"},
    {"prop_l", "0000000000000001" "6c" "06" "0000000000000001" "00"},
    {"prop_m", "0000000000000001" "6d" "07" "0000000000000001" "0000000000000001" "6b" "05"
               "0000000000000001" "01"},
    {"prop_s", "0000000000000001" "73" "04" "0000000000000001" "78"},
    {"semantic", "01"},
    {"embedding_model", "01" "0000000000000001" "6d"},
    {"embedding", "01" "0000000000000002" "3f800000" "c0000000"},
    {"confidence", "01" "3f000000"},
    {"source", "01" "0000000000000003" "737263"},
    {"summary", "01" "0000000000000003" "73756d"},
    {"relationships", "0000000000000001" "0000000000000005" "6369746573"
                      "ffeeddccbbaa99887766554433221100"},
    {"direction", "01"},
    {"history", "0000000000000001" "0000000000000007"},
    {"history_kind", "01"},
    {"history_ts", "0000000000000009"},
    {"owner", "0000000000000005" "616c696365"},
    {"acl", "0000000000000001" "0000000000000003" "626f62"},
    {"acl_action", "01"},
    {"acl_effect", "01"},
    {"label", "01" "0000000000000001" "4c"},
    {"lifecycle", "02"},
    {"origin", "01" "0000000000000002" "6167"},
    {"provenance", "0000000000000001" "000000000000000a" "76616c69645f66726f6d" "02"
                   "0000000000000005"},
};

std::string join(const std::vector<Piece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += unhex(p.hex);
  return out;
}

// Adds up the sizes of the pieces before the named one, two hex digits to a byte. For "tenant"
// that is 16 + 8 + 8 + 11 = 43.
size_t offset_of(const std::vector<Piece>& pieces, std::string_view name) {
  size_t off = 0;
  for (const auto& p : pieces) {
    if (p.name == name) return off;
    off += std::string_view(p.hex).size() / 2;
  }
  ADD_FAILURE() << "no piece " << name;
  return 0;
}

KnowledgeObject golden_object() {
  KnowledgeObject ko;
  ko.koid = koid_of("000102030405060708090a0b0c0d0e0f");
  ko.version = 3;
  ko.commit_ts = 0x1122;
  ko.metadata.type_name = "Doc";
  ko.metadata.tenant = "t1";
  ko.metadata.schema_version = 2;
  ko.metadata.tags = {"a"};
  // Inserted out of key order on purpose.
  ko.properties["s"] = Value::text("x");
  ko.properties["m"] = Value::map({{"k", Value::bytes("\x01")}});
  ko.properties["l"] = Value::list({Value::null()});
  ko.properties["i"] = Value::integer(-2);
  ko.properties["f"] = Value::floating(1.5);
  ko.properties["b"] = Value::boolean(true);
  SemanticBlock s;
  s.embedding_model = "m";
  s.embedding = std::vector<float>{1.0f, -2.0f};
  s.confidence = 0.5f;
  s.source = "src";
  s.summary = "sum";
  ko.semantic = s;
  ko.relationships = {{"cites", koid_of("ffeeddccbbaa99887766554433221100"), Direction::Inbound}};
  ko.history = {{7, EventKind::Updated, 9}};
  ko.security.owner = "alice";
  ko.security.acl = {{"bob", Action::Write, Effect::Deny}};
  ko.security.label = "L";
  ko.lifecycle = LifecycleState::Verified;
  ko.origin = Origin::agent("ag");
  ko.provenance["valid_from"] = Value::integer(5);
  return ko;
}

// Hashes are written as 32 raw bytes with no length, and optional fields start with a tag of 1 or
// 0. The origin here is the single byte 04, as a system origin has no text after it.
const std::vector<Piece> kGoldenEvent = {
    {"seq", "0000000000000001"},
    {"koid", "000102030405060708090a0b0c0d0e0f"},
    {"version", "0000000000000003"},
    {"kind", "04"},
    {"origin", "04"},
    {"principal", "0000000000000001" "70"},
    {"ts", "0000000000001122"},
    {"content_hash", "1111111111111111111111111111111111111111111111111111111111111111"},
    {"prev_hash", "2222222222222222222222222222222222222222222222222222222222222222"},
    {"chain_hash", "3333333333333333333333333333333333333333333333333333333333333333"},
    {"mac", "01" "4444444444444444444444444444444444444444444444444444444444444444"},
    {"note", "01" "0000000000000001" "6e"},
};

KnowledgeEvent golden_event() {
  KnowledgeEvent ev;
  ev.seq = 1;
  ev.koid = koid_of("000102030405060708090a0b0c0d0e0f");
  ev.version = 3;
  ev.kind = EventKind::Enriched;
  ev.origin = Origin::system();
  ev.principal = "p";
  ev.ts = 0x1122;
  ev.content_hash.fill(0x11);
  ev.prev_hash.fill(0x22);
  ev.chain_hash.fill(0x33);
  Hash256 mac;
  mac.fill(0x44);
  ev.mac = mac;
  ev.note = "n";
  return ev;
}

std::string err_text(const KError& e) { return e.to_string(); }

TEST(ObjectRecord, EncodesToHandWrittenLayoutAndBack) {
  const std::string golden = join(kGoldenObject);
  KnowledgeObject ko = golden_object();
  EXPECT_EQ(common::to_hex(encode_ko(ko)), common::to_hex(golden));

  auto back = decode_ko(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ko);
  EXPECT_EQ(encode_ko(*back), golden);

  // What a search reads of it: the access and validity parts and the
  // semantic block, of the properties only those asked for.
  const std::vector<std::string> only{"b"};
  // The expected result is cut down from the full object: five of the six properties go, and tags,
  // relationships, history and the label are left in their empty state.
  auto access = decode_ko_access(golden, only);
  ASSERT_TRUE(access) << access.error();
  KnowledgeObject want = ko;
  want.metadata.tags.clear();
  std::erase_if(want.properties, [](const auto& p) { return p.first != "b"; });
  want.relationships.clear();
  want.history.clear();
  want.security.label.reset();
  std::erase_if(want.provenance, [](const auto& p) { return p.first != "valid_from" && p.first != "valid_to"; });
  EXPECT_EQ(*access, want);
}

TEST(ObjectRecord, StoredFormCarriesHeaderAndIsReadWithOrWithoutIt) {
  const std::string golden = join(kGoldenObject);
  const std::string wire = encode_ko_wire(golden_object());
  // The header is eight bytes: four fixed ones and the version 1 as a big-endian u32. The bare
  // record follows unchanged.
  EXPECT_EQ(wire, unhex("5a4c573100000001") + golden);

  auto with = decode_ko_stored(wire);
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(*with, golden_object());
  auto bare = decode_ko_stored(golden);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, golden_object());

  std::string v2 = wire;
  // Byte 7 is the lowest byte of the big-endian version, so this makes it 2 and leaves the four
  // fixed bytes as they were.
  v2[7] = 2;
  auto bad = decode_ko_stored(v2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(err_text(bad.error()), "CODEC: unknown wire format version 2");
}

TEST(ObjectRecord, MinimalObjectLayout) {
  // No semantic block: one 0 byte; an empty block: 1 then five 0 bytes.
  KnowledgeObject ko;
  ko.metadata.type_name = "T";
  ko.security.owner = "o";
  ko.origin = Origin::human();
  std::string bare = encode_ko(ko);
  // These are the 62 bytes up to the semantic block: 16 for the koid, 16 for version and
  // commit_ts, 9 for the type name, then no tenant, schema version 0, and zero counts of tags and
  // properties.
  const std::string head = std::string(16, '\0') + std::string(16, '\0') +
                           unhex("0000000000000001" "54" "00" "00000000" "0000000000000000"
                                 "0000000000000000");
  EXPECT_EQ(common::to_hex(bare),
            common::to_hex(head + unhex("00" "0000000000000000" "0000000000000000"
                                        "0000000000000001" "6f" "0000000000000000" "00" "00" "00"
                                        "0000000000000000")));
  ko.semantic = SemanticBlock{};
  std::string with_block = encode_ko(ko);
  EXPECT_EQ(with_block.substr(head.size(), 6), unhex("010000000000"));
  auto back = decode_ko(with_block);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ko);
}

TEST(EventRecord, EncodesToHandWrittenLayoutAndBack) {
  const std::string golden = join(kGoldenEvent);
  EXPECT_EQ(common::to_hex(encode_ke(golden_event())), common::to_hex(golden));
  auto back = decode_ke(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, golden_event());

  // Without mac and note the record ends in two zero bytes after chain_hash.
  KnowledgeEvent plain = golden_event();
  plain.mac.reset();
  plain.note.reset();
  plain.kind = EventKind::Reserved6;
  // An agent origin with an empty name still writes the eight-byte length, which the slice below
  // checks.
  plain.origin = Origin::agent("");
  std::string enc = encode_ke(plain);
  EXPECT_EQ(enc.substr(enc.size() - 2), std::string(2, '\0'));
  // Offset 32 is past seq (8), koid (16) and version (8). The ten bytes are kind 6, origin tag 1
  // and a name length of 0.
  EXPECT_EQ(enc.substr(32, 10), unhex("06" "01" "0000000000000000"));
  auto back2 = decode_ke(enc);
  ASSERT_TRUE(back2) << back2.error();
  EXPECT_EQ(*back2, plain);
}

// Replaces the byte at the start of the named piece.
std::string with_byte(const std::vector<Piece>& pieces, std::string_view name, uint8_t b,
                      size_t extra = 0) {
  std::string s = join(pieces);
  s[offset_of(pieces, name) + extra] = static_cast<char>(b);
  return s;
}

TEST(Records, MalformedInputsFailWithExactTexts) {
  const std::string obj = join(kGoldenObject);
  const std::string ev = join(kGoldenEvent);
  enum Which { kObject, kEvent, kStored };
  struct Case {
    const char* what;
    Which which;
    std::string bytes;
    const char* error;
  };
  const size_t pb = offset_of(kGoldenObject, "prop_b");
  const size_t ps = offset_of(kGoldenObject, "prop_s");
  std::string bad_tenant_utf8 = obj;
  // Offset 9 skips the option tag and the eight-byte length, so the first byte of the text is hit.
  // 0xff cannot occur in UTF-8.
  bad_tenant_utf8[offset_of(kGoldenObject, "tenant") + 9] = '\xff';
  std::string huge_type_len = obj;
  // The length of the type name starts at 32, after koid, version and commit_ts. All ones is 2^64
  // - 1, which would wrap around if a reader added it to its position instead of comparing it with
  // the bytes left.
  huge_type_len.replace(32, 8, std::string(8, '\xff'));
  std::string bool_two = obj;
  // Eight bytes of key length, one of key and one of tag come before the payload at 10; the tag
  // itself is at 9.
  bool_two[pb + 10] = 2;
  std::string value_tag_eight = obj;
  value_tag_eight[ps + 9] = 8;

  // Each cut ends inside one field, and the text names the primitive that ran short. 42 bytes hold
  // two of the three letters of the type name; embedding + 11 holds the tag, the count and half of
  // the first float. Seven bytes of a stored record are too few for the header, so they are read
  // as a bare record and fail at the koid.
  const std::vector<Case> cases = {
      {"10 bytes", kObject, obj.substr(0, 10), "CODEC: truncated koid"},
      {"20 bytes", kObject, obj.substr(0, 20), "CODEC: truncated u64"},
      {"28 bytes", kObject, obj.substr(0, 28), "CODEC: truncated u64"},
      {"inside type name", kObject, obj.substr(0, 42), "CODEC: truncated byte string"},
      {"inside schema version", kObject, obj.substr(0, offset_of(kGoldenObject, "schema_version") + 2),
       "CODEC: truncated u32"},
      {"inside embedding", kObject, obj.substr(0, offset_of(kGoldenObject, "embedding") + 11),
       "CODEC: truncated f32"},
      {"one trailing byte", kObject, obj + "x", "CODEC: trailing 1 bytes"},
      {"huge text length", kObject, huge_type_len, "CODEC: truncated byte string"},
      {"tenant option tag", kObject, with_byte(kGoldenObject, "tenant", 2), "CODEC: invalid option tag 2"},
      {"tenant not utf-8", kObject, bad_tenant_utf8, "CODEC: invalid utf-8"},
      {"bool payload", kObject, bool_two, "CODEC: invalid bool tag 2"},
      {"value tag", kObject, value_tag_eight, "CODEC: invalid value tag 8"},
      {"semantic tag", kObject, with_byte(kGoldenObject, "semantic", 2), "CODEC: invalid semantic tag 2"},
      {"embedding tag", kObject, with_byte(kGoldenObject, "embedding", 3), "CODEC: invalid embedding tag 3"},
      {"confidence tag", kObject, with_byte(kGoldenObject, "confidence", 2),
       "CODEC: invalid confidence tag 2"},
      {"direction", kObject, with_byte(kGoldenObject, "direction", 2), "CODEC: invalid direction tag 2"},
      {"history kind", kObject, with_byte(kGoldenObject, "history_kind", 7),
       "CODEC: invalid event kind tag 7"},
      {"acl action", kObject, with_byte(kGoldenObject, "acl_action", 5), "CODEC: invalid action tag 5"},
      {"acl effect", kObject, with_byte(kGoldenObject, "acl_effect", 2), "CODEC: invalid effect tag 2"},
      {"lifecycle", kObject, with_byte(kGoldenObject, "lifecycle", 12), "CODEC: invalid lifecycle tag 12"},
      {"origin", kObject, with_byte(kGoldenObject, "origin", 5), "CODEC: invalid origin tag 5"},
      {"stored version", kStored, unhex("5a4c5731000000ff") + obj, "CODEC: unknown wire format version 255"},
      {"stored, short", kStored, unhex("5a4c5731000000"), "CODEC: truncated koid"},
      {"event 5 bytes", kEvent, ev.substr(0, 5), "CODEC: truncated u64"},
      {"event 20 bytes", kEvent, ev.substr(0, 20), "CODEC: truncated koid"},
      {"event 30 bytes", kEvent, ev.substr(0, 30), "CODEC: truncated u64"},
      {"event inside prev_hash", kEvent, ev.substr(0, offset_of(kGoldenEvent, "prev_hash") + 5),
       "CODEC: truncated hash256"},
      {"event kind", kEvent, with_byte(kGoldenEvent, "kind", 7), "CODEC: invalid event kind tag 7"},
      {"event origin", kEvent, with_byte(kGoldenEvent, "origin", 9), "CODEC: invalid origin tag 9"},
      {"event mac tag", kEvent, with_byte(kGoldenEvent, "mac", 2), "CODEC: invalid option tag 2"},
      {"event note tag", kEvent, with_byte(kGoldenEvent, "note", 3), "CODEC: invalid option tag 3"},
      {"event trailing", kEvent, ev + "abc", "CODEC: trailing 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<KError> err;
    if (c.which == kObject) {
      auto r = decode_ko(c.bytes);
      if (!r) err = r.error();
    } else if (c.which == kStored) {
      auto r = decode_ko_stored(c.bytes);
      if (!r) err = r.error();
    } else {
      auto r = decode_ke(c.bytes);
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), ErrorCode::Codec);
    EXPECT_EQ(err_text(*err), c.error);
    if (c.which != kEvent) {
      // The decode of what a search reads fails as the whole decode does,
      // whichever properties it keeps.
      for (const std::vector<std::string>& only : {std::vector<std::string>{}, std::vector<std::string>{"b"}}) {
        // An empty list asks for no property, yet the bad bool in prop_b must still be reported.
        // skip_value would pass over that byte, so a property that is left out needs the full
        // checks.
        auto access = decode_ko_access(c.bytes, only);
        ASSERT_FALSE(access.has_value());
        EXPECT_EQ(err_text(access.error()), c.error);
      }
    }
  }
}

TEST(Records, UnwrittenEventKindsAreCarried) {
  auto obj = with_byte(kGoldenObject, "history_kind", 5);
  auto ko = decode_ko(obj);
  ASSERT_TRUE(ko) << ko.error();
  EXPECT_EQ(ko->history[0].kind, EventKind::Reserved5);
  EXPECT_EQ(encode_ko(*ko), obj);
}

TEST(Records, MapsAreReencodedInKeyOrderAndLaterDuplicateWins) {
  // Map value with pairs ("b", 1), ("a", 2), ("a", 3).
  std::string enc = unhex("07" "0000000000000003"
                          "0000000000000001" "62" "02" "0000000000000001"
                          "0000000000000001" "61" "02" "0000000000000002"
                          "0000000000000001" "61" "02" "0000000000000003");
  Dec d(enc);
  auto v = dec_value(d);
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(*v, Value::map({{"a", Value::integer(3)}, {"b", Value::integer(1)}}));
  Enc e;
  enc_value(e, *v);
  EXPECT_EQ(std::move(e).finish(),
            unhex("07" "0000000000000002" "0000000000000001" "61" "02" "0000000000000003"
                  "0000000000000001" "62" "02" "0000000000000001"));
}

// dec_value and skip_value on the same bytes: the error texts of each, or ""
// for success.
std::pair<std::string, std::string> both(const std::string& bytes) {
  Dec a(bytes);
  auto v = dec_value(a);
  Dec b(bytes);
  auto s = skip_value(b);
  std::string ev = v ? "" : err_text(v.error());
  std::string es = s ? "" : err_text(s.error());
  if (v && s) {
    EXPECT_EQ(a.position(), b.position());
  }
  return {ev, es};
}

// Each level is a nine-byte list head with one item, and a Null closes the innermost. The Null
// counts as a level, so depth 127 uses all 128 and depth 128 is one too many.
std::string nested_lists(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += unhex("06" "0000000000000001");
  s += unhex("00");
  return s;
}

TEST(Values, ReadAndSkipDifferOnlyWhereSkipChecksLess) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* dec_error;
    const char* skip_error;
  };
  // skip_value moves over a bool, number or text by size alone. So it accepts bool 2 and bad
  // UTF-8, and it reports a short number as truncated bytes where dec_value names the type. The
  // list count of 2^40 is not refused up front: both read the two items and run out at the third
  // tag.
  const std::vector<Case> cases = {
      {"bool 2", unhex("0102"), "CODEC: invalid bool tag 2", ""},
      {"bool cut", unhex("01"), "CODEC: truncated u8", "CODEC: truncated u8"},
      {"text not utf-8", unhex("04" "0000000000000002" "c328"), "CODEC: invalid utf-8", ""},
      {"tag 8", unhex("08"), "CODEC: invalid value tag 8", "CODEC: invalid value tag 8"},
      {"int cut", unhex("02" "000000"), "CODEC: truncated i64", "CODEC: truncated bytes"},
      {"float cut", unhex("03" "00"), "CODEC: truncated f64", "CODEC: truncated bytes"},
      {"bytes too long", unhex("05" "0000000000000009" "00"), "CODEC: truncated byte string",
       "CODEC: truncated bytes"},
      {"length past 2^64", unhex("04" "ffffffffffffffff" "00"), "CODEC: truncated byte string",
       "CODEC: truncated bytes"},
      {"list count 2^40, two items", unhex("06" "0000010000000000" "00" "00"), "CODEC: truncated u8",
       "CODEC: truncated u8"},
      {"map key cut", unhex("07" "0000000000000001" "00000000"), "CODEC: truncated u64",
       "CODEC: truncated u64"},
      {"nesting at the limit", nested_lists(kMaxValueDepth - 1), "", ""},
      {"nesting past the limit", nested_lists(kMaxValueDepth), "CODEC: value nesting deeper than 128",
       "CODEC: value nesting deeper than 128"},
      {"deep maps", [] {
         std::string s;
         // Makes 100000 heads of 17 bytes with no innermost value. A reader that recursed without
         // a limit could exhaust the stack; the limit must act long before the input ends.
         for (int i = 0; i < 100000; ++i) s += unhex("07" "0000000000000001" "0000000000000000");
         return s;
       }(),
       "CODEC: value nesting deeper than 128", "CODEC: value nesting deeper than 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [d, s] = both(c.bytes);
    EXPECT_EQ(d, c.dec_error);
    EXPECT_EQ(s, c.skip_error);
  }
}

TEST(Values, DeepNestingInRecordIsRejected) {
  // A property whose value nests far beyond the limit.
  KnowledgeObject ko = golden_object();
  std::string rec = encode_ko(ko);
  const size_t at = offset_of(kGoldenObject, "prop_s") + 9;  // the Text tag of "s"
  // Keeps the key "s" and replaces its value. The old value is ten bytes, made of tag, length and
  // the one letter "x", and the rest of the record follows the new one.
  std::string deep = rec.substr(0, at) + nested_lists(200000) + rec.substr(at + 1 + 8 + 1);
  auto r = decode_ko(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()), "CODEC: value nesting deeper than 128");
}

TEST(Values, NestingLimitCheckMatchesWhatDecodes) {
  // Builds {"p": [[...[Null]...]]} with `lists` list levels around Null.
  auto nested = [](size_t lists) {
    Value v;
    for (size_t i = 0; i < lists; ++i) {
      Value::List l;
      l.push_back(std::move(v));
      v = Value::list(std::move(l));
    }
    return Value::Map{{"p", std::move(v)}};
  };
  // 127 lists and the Null make 128 levels and decode; 128 lists do not. The outer map does not
  // count as a level.
  for (size_t lists : {kMaxValueDepth - 1, kMaxValueDepth}) {
    SCOPED_TRACE(lists);
    Value::Map m = nested(lists);
    Enc e;
    enc_map(e, m);
    std::string bytes = std::move(e).finish();
    Dec d(bytes);
    bool decodes = dec_map(d).has_value();
    // enc_map writes the deeper map too, so the check on the map in memory is what tells
    // beforehand that its bytes could not be read back.
    EXPECT_EQ(within_nesting_limit(m), decodes);
    EXPECT_EQ(decodes, lists < kMaxValueDepth);
  }
}

TEST(Values, HostileCountsDoNotDriveAllocations) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const size_t emb = offset_of(kGoldenObject, "embedding");
  std::string obj = join(kGoldenObject);
  // The new bytes take the place of the old tag and count, nine bytes, and 40 bytes of the old
  // record follow. 2^44 - 1 floats would need about 64 TiB, so reserving by the count would show
  // at once.
  std::string big_embedding = obj.substr(0, emb) + unhex("01" "00000fffffffffff") + obj.substr(emb + 9, 40);
  const size_t rel = offset_of(kGoldenObject, "relationships");
  std::string big_rels = obj.substr(0, rel) + unhex("0000000fffffffff") + obj.substr(rel + 8, 30);
  const size_t tags = offset_of(kGoldenObject, "tags");
  std::string big_tags = obj.substr(0, tags) + unhex("0fffffffffffffff") + obj.substr(tags + 8, 20);
  const std::vector<Case> cases = {
      {"embedding count", big_embedding},
      {"relationship count", big_rels},
      {"tag count", big_tags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_largest = 0;
    // Tracking is on only around the decode; the assertion macros may allocate and would otherwise
    // be counted.
    g_track = true;
    auto r = decode_ko(c.bytes);
    g_track = false;
    EXPECT_FALSE(r);
    EXPECT_LT(g_largest, 4096u);
  }
  // Schema records: a huge count of properties, or of check constraints,
  // followed by a few bytes.
  const std::string head = unhex("0000000000000001" "74" "00000000" "0000000000000000" "00");
  // The forty zero bytes give the reader something to take for elements after the count; input
  // that stopped at the count would fail before any element was read.
  const std::vector<Case> schemas = {
      {"schema property count", head + unhex("000000ffffffffff") + std::string(40, '\0')},
      {"schema check count", head + unhex("0000000000000000" "0000000000000000" "000000ffffffffff") +
                                 std::string(40, '\0')},
      {"current schema check count",
       "SCH2" + head + unhex("0000000000000000" "0000000000000000" "000000ffffffffff") +
           std::string(40, '\0')},
  };
  for (const auto& c : schemas) {
    SCOPED_TRACE(c.what);
    g_largest = 0;
    g_track = true;
    auto r = decode_schema(c.bytes);
    g_track = false;
    EXPECT_FALSE(r);
    EXPECT_LT(g_largest, 4096u);
  }
  g_largest = 0;
  g_track = true;
  // The 16 zero bytes are 16 Null items, so the list can grow a little before the input ends.
  // Storage sized by the declared count of 2^56 - 1 would go far past the bound. The string is
  // itself built while tracking is on, but it is only 25 bytes long.
  std::string list = unhex("06" "00ffffffffffffff") + std::string(16, '\0');
  Dec d(list);
  auto v = dec_value(d);
  g_track = false;
  EXPECT_FALSE(v);
  EXPECT_LT(g_largest, 4096u);
}

TEST(Primitives, EdgeEncodings) {
  Enc e;
  e.str("");
  e.opt_str(std::nullopt);
  e.opt_str(std::string());
  // An absent string is one 0 byte, while a present empty one is a 1 and a zero length, so the two
  // stay distinct.
  EXPECT_EQ(e.buffer(), unhex("0000000000000000" "00" "01" "0000000000000000"));

  std::string thirteen(13, '\0');
  Dec d(thirteen);
  ASSERT_TRUE(d.raw(10));
  // A failing finish reports the three unread bytes and leaves them in place, so raw(3) can still
  // read them and the second finish succeeds.
  auto f = d.finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(err_text(f.error()), "CODEC: trailing 3 bytes");
  ASSERT_TRUE(d.raw(3));
  EXPECT_TRUE(d.finish());

  struct TagCase {
    std::string bytes;
    std::function<Result<void>(Dec&)> read;
    const char* error;
  };
  // The readers return results of different types. Dropping the value and passing on the error
  // gives them one signature for the table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<TagCase> tags = {
      {unhex("07"), [&](Dec& x) { return drop(dec_tag<EventKind>(x)); }, "CODEC: invalid event kind tag 7"},
      {unhex("02"), [&](Dec& x) { return drop(dec_timing(x)); }, "CODEC: invalid timing tag 2"},
      {unhex("02"), [&](Dec& x) { return drop(dec_opt_u32(x)); }, "CODEC: invalid opt_u32 tag 2"},
      {unhex("0100"), [&](Dec& x) { return drop(dec_opt_u32(x)); }, "CODEC: truncated u32"},
      {unhex("01" "11"), [&](Dec& x) { return drop(x.opt_hash256()); }, "CODEC: truncated hash256"},
      {unhex(""), [&](Dec& x) { return drop(x.u8()); }, "CODEC: truncated u8"},
      {unhex("0203"), [&](Dec& x) { return drop(x.boolean()); }, "CODEC: invalid bool tag 2"},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.error);
    Dec x(c.bytes);
    auto r = c.read(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()), c.error);
  }
  const std::string present = unhex("01" "0000002a");
  Dec ok(present);
  auto v = dec_opt_u32(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 42u);
}

TEST(Records, ReencodingIsStableForAnyInsertionOrder) {
  KnowledgeObject a = golden_object();
  KnowledgeObject b = golden_object();
  b.properties.clear();
  // Inserts in key order, the reverse of golden_object, so equal bytes show that the order of
  // insertion does not reach the encoding.
  for (const char* k : {"b", "f", "i", "l", "m", "s"}) b.properties[k] = a.properties[k];
  EXPECT_EQ(encode_ko(a), encode_ko(b));
  auto back = decode_ko(encode_ko(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_ko(*back), encode_ko(a));
}

}  // namespace
}  // namespace zelkor::model
