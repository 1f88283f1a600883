// Stored values and document records: the byte forms, the refusals of
// damaged records, and random value trees through a CompactDoc and a record.

#include "quarlen/document/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarlen/document/value_model.h"

namespace zelkor::quarlen {
namespace {

using Bytes8 = std::vector<uint8_t>;

// A failed write is recorded with EXPECT, so the test goes on and the comparison in the caller
// then shows the bytes that were produced.
Bytes8 encode(const OwnedValue& v) {
  Bytes8 out;
  EXPECT_TRUE(serialize_value(v, out));
  return out;
}

// Starts a fresh reader at the first byte and reads one value. Bytes left over after that value
// are not checked here; a test that cares about them makes its own reader and looks at rest().
std::expected<OwnedValue, DeserializeError> decode(const Bytes8& bytes, uint32_t version = 2) {
  common::ByteReader reader(bytes);
  return deserialize_owned_value(reader, version);
}

Bytes8 cat(Bytes8 a, const Bytes8& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case is checked in both directions, value to bytes and bytes to value, so a changed code or
// payload layout fails even when writer and reader still agree with each other.
TEST(CodecTest, ValueBytes) {
  struct Case {
    OwnedValue value;
    Bytes8 bytes;
  };
  // The first byte is the type code. Lengths are VInts with seven bits a byte, low bits first, and
  // 0x80 marking the last byte, so 0x82 is 2. Floats flip only the sign bit when positive and all
  // bits when negative: 1.0 is 0x3FF0000000000000 and is stored as 0xBFF0000000000000,
  // little-endian. An object counts keys and values separately, so one entry gives 0x82.
  Case cases[] = {
      {OwnedValue(uint64_t{5}), {0x01, 5, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(int64_t{-1}), {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue(), {0x0B}},
      {OwnedValue(true), {0x09, 0x01}},
      {OwnedValue(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue(0.0), {0x06, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {OwnedValue(-0.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {OwnedValue(std::string("ab")), {0x00, 0x82, 'a', 'b'}},
      {OwnedValue(std::string()), {0x00, 0x80}},
      {OwnedValue(OwnedValue::Array{}), {0x0C, 0x80}},
      {OwnedValue(OwnedValue::Array{OwnedValue()}), {0x0C, 0x81, 0x0B}},
      {OwnedValue(OwnedValue::Object{{"a", OwnedValue()}}), {0x0D, 0x82, 0x00, 0x81, 'a', 0x0B}},
      {OwnedValue(DateTime::from_timestamp_nanos(1000)), {0x05, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(Facet::from_encoded("a")), {0x03, 0x81, 'a'}},
      {OwnedValue(Bytes{7}), {0x04, 0x81, 7}},
      {OwnedValue(Ipv6Addr{{0x20, 0x01, 0x0d, 0xb8}}), cat(Bytes8(13, 0), {0xB8, 0x0D, 0x01, 0x20})},
  };
  // The address case was built as 13 zeros and four octets. The first zero is the place of the
  // type code, which leaves twelve zeros and the reversed leading octets as the 16-byte payload.
  cases[std::size(cases) - 1].bytes[0] = 0x0A;
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes);
    auto back = decode(c.bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.value);
  }
}

// The same eight bytes hold 1000 in both versions. Version 2 reads them as nanoseconds, version 1
// as microseconds, which gives 1000 * 1000 = 1000000 nanoseconds.
TEST(CodecTest, DateTimesByStoreVersion) {
  const Bytes8 bytes{0x05, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*decode(bytes, 2), OwnedValue(DateTime::from_timestamp_nanos(1000)));
  EXPECT_EQ(*decode(bytes, 1), OwnedValue(DateTime::from_timestamp_nanos(1000000)));
  // Microseconds whose nanoseconds overflow an i64 are corrupt, not wrapped.
  auto r = decode({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DeserializeError::CorruptedValue>());
}

// The layout is the extended code 0x07, the second code 0x00, then the JSON form of the string
// with its length in front.
TEST(CodecTest, PreTokenizedValueBytes) {
  PreTokenizedString p{"A", {Token{0, 1, 0, "a", 1}}};
  const std::string json = p.to_json();
  Bytes8 want{0x07, 0x00, static_cast<uint8_t>(0x80 | json.size())};
  want.insert(want.end(), json.begin(), json.end());
  // The expected length is built as one byte, 0x80 | size, which is a correct VInt only below 128.
  // A longer JSON text would make the expectation itself wrong, so this stops the test before the
  // comparison.
  ASSERT_LT(json.size(), 128u);
  EXPECT_EQ(encode(OwnedValue(p)), want);
  EXPECT_EQ(*decode(want), OwnedValue(p));
}

// Code 0x08 has no length in front of its JSON. The reader must find the end by parsing: it skips
// the leading spaces, stops after the closing brace and leaves "tail" for whatever is read next.
TEST(CodecTest, JsonObjectCodeReadsIntoSortedObject) {
  const std::string text = R"(  {"b": [1, "2023-01-02T03:04:05Z"], "a": {"z": 1, "y": -2}}tail)";
  Bytes8 bytes{0x08};
  bytes.insert(bytes.end(), text.begin(), text.end());
  common::ByteReader reader(bytes);
  auto v = deserialize_owned_value(reader, 2);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(reader.rest(), "tail");
  // Keys come back in sorted order at both levels, whole numbers become int64_t, and a string in
  // date-time form becomes a DateTime: 2023-01-02T03:04:05Z is 1672628645 seconds, here in
  // nanoseconds.
  const OwnedValue want(OwnedValue::Object{
      {"a", OwnedValue(OwnedValue::Object{{"y", OwnedValue(int64_t{-2})}, {"z", OwnedValue(int64_t{1})}})},
      {"b", OwnedValue(OwnedValue::Array{OwnedValue(int64_t{1}),
                                         OwnedValue(DateTime::from_timestamp_nanos(1672628645000000000))})}});
  EXPECT_EQ(*v, want);
  // JSON that ends too early and JSON whose top level is not an object both give a Custom error,
  // unlike the overflowing date above, which is a CorruptedValue.
  auto bad = decode({0x08, '{', '"', 'a', '"'});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<DeserializeError::Custom>());
  auto not_object = decode({0x08, '1'});
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().is<DeserializeError::Custom>());
}

// The tests below address these fields by number, so the order of the calls matters: "s" is 0, "t"
// is 1 and the unstored "n" is 2.
Schema two_stored_one_not() {
  SchemaBuilder b;
  TextOptions stored;
  stored.stored = true;
  EXPECT_TRUE(b.add_field({"s", FieldType::str(stored)}));
  EXPECT_TRUE(b.add_field({"t", FieldType::str(stored)}));
  EXPECT_TRUE(b.add_field({"n", FieldType::str(TextOptions{})}));
  return b.build();
}

TEST(CodecTest, RecordBytes) {
  const Schema schema = two_stored_one_not();
  CompactDoc doc;
  ASSERT_TRUE(doc.append_field_value(Field(1), ReferenceValueLeaf(std::string_view("ab"))));
  Bytes8 out;
  ASSERT_TRUE(serialize_stored_doc(doc, schema, out));
  // One value (0x81), the field id 1 as four little-endian bytes, then the value just as
  // serialize_value writes it: text code, length 2, "ab".
  EXPECT_EQ(out, (Bytes8{0x81, 0x01, 0, 0, 0, 0x00, 0x82, 'a', 'b'}));

  BytesWriter to_writer;
  ASSERT_TRUE(serialize_stored_doc(doc, schema, static_cast<Write&>(to_writer)));
  EXPECT_EQ(to_writer.bytes(), out);

  // A value of an unstored field is left out and is not counted either. The count must match what
  // follows, so the record is the single byte 0x80 and reads back as an empty document.
  CompactDoc unstored;
  ASSERT_TRUE(unstored.append_field_value(Field(2), ReferenceValueLeaf(std::string_view("x"))));
  out.clear();
  ASSERT_TRUE(serialize_stored_doc(unstored, schema, out));
  EXPECT_EQ(out, (Bytes8{0x80}));
  auto back = deserialize_stored_doc(out, 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->num_field_values(), 0u);

  // The schema has no field 9. The call fails, and the output stays empty instead of keeping a
  // count with no values after it.
  CompactDoc foreign;
  ASSERT_TRUE(foreign.append_field_value(Field(9), ReferenceValueLeaf(std::string_view("x"))));
  out.clear();
  EXPECT_FALSE(serialize_stored_doc(foreign, schema, out));
  EXPECT_TRUE(out.empty());
}

// A pre-tokenized value directly under a field is written as plain text, so its tokens are gone
// after reading. The value codec on its own keeps them, as PreTokenizedValueBytes shows.
TEST(CodecTest, RecordKeepsPreTokenizedTextOnly) {
  const Schema schema = two_stored_one_not();
  PreTokenizedString p{"Hello world", {Token{0, 5, 0, "hello", 1}, Token{6, 11, 1, "world", 1}}};
  CompactDoc doc;
  ASSERT_TRUE(doc.append_field_value(Field(0), ReferenceValueLeaf(p)));
  Bytes8 out;
  ASSERT_TRUE(serialize_stored_doc(doc, schema, out));
  auto back = deserialize_stored_doc(out, 2);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->num_field_values(), 1u);
  EXPECT_EQ(to_owned(back->field_values()[0].second), OwnedValue(std::string("Hello world")));
}

// A record with one value in field 0.
Bytes8 record(const Bytes8& value) { return cat({0x81, 0, 0, 0, 0}, value); }

// Success becomes the string "ok", so a damaged record that is accepted shows up as an ordinary
// mismatch under its case name.
std::string error_of(const Bytes8& bytes, uint32_t version = 2) {
  auto r = deserialize_stored_doc(bytes, version);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(CodecTest, DamagedRecordsAreRefused) {
  const std::string eof = "The value could not be read: failed to fill whole buffer";
  const std::string vint_end = "The value could not be read: Reach end of buffer while reading VInt";
  const std::string mismatch = "Type Mismatch: Expected String but found U64";
  struct Case {
    std::string name;
    Bytes8 bytes;
    std::string error;
  };
  // The messages also fix where reading stops. The non-text key is refused on its code alone: its
  // payload is absent, yet the error is the type mismatch and not the end of the buffer. For 2^32
  // the last VInt byte 0x90 adds 0x10 << 28; a reader keeping only 32 bits would see zero. Field
  // id 65536 is 0, 0, 1, 0 in little-endian order.
  std::vector<Case> cases = {
      {"empty record", {}, vint_end},
      {"count cut", {0x01}, vint_end},
      {"field id cut", {0x81, 0, 0}, eof},
      {"count past the bytes", {0x82, 0, 0, 0, 0, 0x0B}, eof},
      {"count 2^63", cat({0, 0, 0, 0, 0, 0, 0, 0, 0x81}, Bytes8(16, 0x0B)), eof},
      {"no code", {0x81, 0, 0, 0, 0}, eof},
      {"code 14", record({0x0E}), "The value could not be read: No field type is associated with code 14"},
      {"code 255", record({0xFF}), "The value could not be read: No field type is associated with code 255"},
      {"extended code 1", record({0x07, 0x01}),
       "The value could not be read: No extended field type is associated with code 1"},
      {"lone extended", record({0x07}), eof},
      {"bool 2", record({0x09, 0x02}), "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {"non-text key", record({0x0D, 0x82, 0x01}), mismatch},
      {"odd object count", record({0x0D, 0x81, 0x00, 0x81, 'a'}),
       "The value could not be read: object with an odd element count 1"},
      {"array count 2^32", record({0x0C, 0, 0, 0, 0, 0x90, 0x0B}), eof},
      {"array count 2^63", record({0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x0B}), eof},
      {"text length 2^32", record({0x00, 0, 0, 0, 0, 0x90, 'a'}), eof},
      {"bytes length 2^63", record({0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 'a'}), eof},
      {"text cut short", record({0x00, 0x85, 'a', 'b'}), eof},
      {"text not UTF-8", record({0x00, 0x81, 0xFF}), "The value could not be read: stream did not contain valid UTF-8"},
      {"pre-tokenized not JSON", record({0x07, 0x00, 0x81, '{'}),
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {"field id 65536", {0x81, 0, 0, 1, 0, 0x0B}, "support only up to u16::MAX field ids"},
      {"array element missing", record({0x0C, 0x82, 0x0B}), eof},
      {"object value missing", record({0x0D, 0x82, 0x00, 0x81, 'a'}), eof},
  };
  // Every fixed-width and length-prefixed code cut after its code, inside
  // its length and inside its payload.
  const Bytes8 whole[] = {
      {0x01, 1, 2, 3, 4, 5, 6, 7, 8}, {0x02, 1, 2, 3, 4, 5, 6, 7, 8}, {0x05, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x06, 1, 2, 3, 4, 5, 6, 7, 8}, cat({0x0A}, Bytes8(16, 1)),     {0x09},
      {0x00, 0x83, 'a', 'b', 'c'},    {0x03, 0x83, 'a', 'b', 'c'},    {0x04, 0x83, 1, 2, 3},
      {0x00, 0x01, 0x81, 'a'},        {0x0C, 0x01, 0x81},             {0x0D, 0x01, 0x81},
  };
  for (const Bytes8& w : whole) {
    // The cut starts at 1 so that the code itself stays; the "no code" case covers its loss. It
    // stops before w.size(), so the complete value is never listed as damaged.
    for (size_t cut = 1; cut < w.size(); ++cut) {
      Bytes8 part(w.begin(), w.begin() + static_cast<ptrdiff_t>(cut));
      const bool sized = w[0] == 0x00 || w[0] == 0x03 || w[0] == 0x04 || w[0] == 0x0C || w[0] == 0x0D;
      // A cut inside the length gives the VInt error, a cut later the plain end-of-buffer error.
      // That is cut 1 for each sized code, and also cut 2 when the length has two bytes, as in
      // 0x01, 0x81 (129). The sized test is needed because fixed-width payloads here may also
      // start with 0x01.
      const bool in_vint = sized && (cut == 1 || (w[1] == 0x01 && cut == 2));
      cases.push_back({"cut " + std::to_string(w[0]) + " at " + std::to_string(cut), record(part),
                       in_vint ? vint_end : eof});
    }
    // The loop above makes no case for a lone code byte, since no cut lies between 1 and its size.
    // The bool code without its payload is therefore added whole.
    if (w.size() == 1) cases.push_back({"cut bool", record(w), eof});
  }
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

TEST(CodecTest, DeepNestingIsRefusedWithoutRecursion) {
  Bytes8 deep{0x81, 0, 0, 0, 0};
  // Each pair 0x0C, 0x81 opens an array of one element. A million levels would exhaust the stack
  // of a reader that recursed before checking the depth.
  for (int i = 0; i < 1000000; ++i) deep.insert(deep.end(), {0x0C, 0x81});
  deep.push_back(0x0B);
  auto r = deserialize_stored_doc(deep, 2);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<DeserializeError::CorruptedValue>());
  EXPECT_EQ(r.error().to_string(), "The value could not be read: value nests deeper than 128 levels");

  // The writer refuses what the reader would, and leaves no partial bytes.
  OwnedValue v;
  // Starting from a null, the loop runs kMaxValueDepth + 1 times, one array more than is allowed.
  for (size_t i = 0; i <= kMaxValueDepth; ++i) v = OwnedValue(OwnedValue::Array{std::move(v)});
  // The 0xAA stands for bytes the caller already had. A refused write must remove what it added
  // and nothing before it.
  Bytes8 out{0xAA};
  auto w = serialize_value(v, out);
  ASSERT_FALSE(w);
  EXPECT_EQ(out, (Bytes8{0xAA}));
  // A JSON object counts against the same bound.
  auto nested_json = [](size_t arrays, std::string json) {
    Bytes8 b;
    for (size_t i = 0; i < arrays; ++i) b.insert(b.end(), {0x0C, 0x81});
    b.push_back(0x08);
    b.insert(b.end(), json.begin(), json.end());
    return b;
  };
  // With kMaxValueDepth - 1 arrays around it, the JSON object is the last level allowed. The
  // number inside adds no level, while the empty array in the next case does, although it has no
  // elements.
  EXPECT_TRUE(decode(nested_json(kMaxValueDepth - 1, "{\"a\": 1}")));
  auto too_deep = decode(nested_json(kMaxValueDepth - 1, "{\"a\": []}"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "The value could not be read: value nests deeper than 128 levels");

  // One level less is written and read back.
  v = std::move(std::get<OwnedValue::Array>(v.kind)[0]);
  // The 0xAA must go first, because decode reads from the first byte and would take it for a type
  // code.
  out.clear();
  ASSERT_TRUE(serialize_value(v, out));
  EXPECT_EQ(*decode(out), v);
}

TEST(CodecTest, RandomTreesRoundTripThroughCompactDocAndRecord) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937_64 rng(2801);
  SchemaBuilder b;
  TextOptions stored;
  stored.stored = true;
  for (int f = 0; f < 4; ++f) ASSERT_TRUE(b.add_field({"f" + std::to_string(f), FieldType::str(stored)}));
  const Schema schema = b.build();
  for (int iter = 0; iter < 300; ++iter) {
    CompactDoc doc;
    std::vector<std::pair<Field, OwnedValue>> model;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      OwnedValue v = testing::random_value(rng, iter % 10 == 0 ? 64 : 6);
      Field f(static_cast<uint32_t>(rng() % 4));
      // The document must take the value before the next line moves it into the model.
      ASSERT_TRUE(doc.append_field_value(f, Value(v)));
      model.emplace_back(f, std::move(v));
    }
    // Checked before any record is written, so a fault in CompactDoc is told apart from one in the
    // codec.
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(to_owned(doc.field_values()[i].second), model[i].second);
    }
    Bytes8 rec;
    ASSERT_TRUE(serialize_stored_doc(doc, schema, rec));
    auto back = deserialize_stored_doc(rec, kDocStoreVersion);
    ASSERT_TRUE(back) << back.error().to_string();
    auto fvs = back->field_values();
    // The loop below indexes fvs by the model's size, so a shorter result has to stop the test
    // here.
    ASSERT_EQ(fvs.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(fvs[i].first, model[i].first);
      OwnedValue want = model[i].second;
      // Only the outermost value is turned into its text. Pre-tokenized strings nested in arrays
      // or objects must come back with their tokens.
      if (auto* p = std::get_if<PreTokenizedString>(&want.kind)) want = OwnedValue(p->text);
      EXPECT_EQ(to_owned(fvs[i].second), want);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen
