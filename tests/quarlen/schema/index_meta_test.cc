/*
 * Checks the JSON form of an index's metadata and the segment handles built from it. The writer
 * to_json and the reader parse_index_meta are tested against exact texts, exact error messages and
 * random values. The reader gives a plain untracked value, which track turns into an IndexMeta
 * whose segments are registered in a SegmentMetaInventory. The inventory lists a segment for as
 * long as a handle to it is held, so the order in which handles are dropped matters in these
 * tests. The last test covers read_index_meta, which reports refusals as data corruption of
 * meta.json.
 */
#include "quarlen/schema/index_meta.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quarlen/support/text_index_meta.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen {
namespace {

using qtest::kNewIndexMeta;
using qtest::text_index_schema;

// Gives a fixed id for a seed, with byte i equal to seed * 17 + i * 29 modulo 256. Seed 3 starts
// with 51, 80, 109. Since 17 is odd, different seeds already differ in the first byte, so ids made
// from different seeds cannot collide.
SegmentId id_of(uint8_t seed) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 17 + i * 29);
  return SegmentId::from_bytes(b);
}

// The text is compared byte for byte, including white space. Writing the read value again must
// reproduce it, so reading neither loses a member nor adds one.
TEST(MetaJson, NewIndexOfTheSystemSchemaIsByteExact) {
  EXPECT_EQ(to_json(IndexMeta::with_schema(text_index_schema())), kNewIndexMeta);
  auto back = parse_index_meta(kNewIndexMeta);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->schema, text_index_schema());
  EXPECT_EQ(back->index_settings, IndexSettings{});
  EXPECT_EQ(to_json(*back), kNewIndexMeta);
}

TEST(MetaJson, WritesOptionalMembersOnlyWhenNeeded) {
  SegmentMetaInventory inv;
  IndexMeta m = IndexMeta::with_schema(Schema(), {Compressor::None, false, 4096});
  // The two ids are given in different spellings, one hyphenated in upper case and one as 32 bare
  // digits. Both are written hyphenated and in lower case. A segment without deletes still gets a
  // deletes member, set to null.
  m.segments.push_back(inv.track({*SegmentId::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), 3, std::nullopt}));
  m.segments.push_back(inv.track({*SegmentId::parse("112e4b688599b6d3f00d2a4764819ebb"), 10, DeleteMeta{3, 42}}));
  m.opstamp = 7;
  // The quote and the newline have to be escaped. In the raw string below they stand as the
  // two-character sequences found in the JSON text.
  m.payload = "note \"x\"\n";
  const char* want = R"({
  "index_settings": {
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 4096
  },
  "segments": [
    {
      "segment_id": "00112233-4455-6677-8899-aabbccddeeff",
      "max_doc": 3,
      "deletes": null
    },
    {
      "segment_id": "112e4b68-8599-b6d3-f00d-2a4764819ebb",
      "max_doc": 10,
      "deletes": {
        "num_deleted_docs": 3,
        "opstamp": 42
      }
    }
  ],
  "schema": [],
  "opstamp": 7,
  "payload": "note \"x\"\n"
})";
  EXPECT_EQ(to_json(m), want);
}

// Without index_settings the defaults apply, including a block size of 16384. Absent deletes and
// null deletes read the same, a null payload reads as none, and the members of a segment may come
// in a different order.
TEST(MetaJson, ReadsDefaultsAndSkipsUnknownMembers) {
  // The opstamp is 2^64 - 1, the largest value that fits. One more is refused in the table of the
  // next test.
  auto m = parse_index_meta(R"({"segments": [{"segment_id": "0123456789ABCDEF0123456789abcdef", "max_doc": 5},
                                             {"max_doc": 6, "deletes": null, "segment_id": "00000000-0000-0000-0000-000000000001", "x": 1}],
                               "schema": [], "opstamp": 18446744073709551615, "newer": {"a": [1, 2]}, "payload": null})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->index_settings, IndexSettings{});
  EXPECT_EQ(m->index_settings.docstore_blocksize, 16384u);
  ASSERT_EQ(m->segments.size(), 2u);
  // uuid_string drops the hyphens and uses lower case, while hyphenated keeps the 36-character
  // form.
  EXPECT_EQ(m->segments[0].segment_id.uuid_string(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(m->segments[0].deletes, std::nullopt);
  EXPECT_EQ(m->segments[1].segment_id.hyphenated(), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(m->opstamp, UINT64_MAX);
  EXPECT_EQ(m->payload, std::nullopt);
}

// Each row has a single thing wrong, so the message shows which check refused it. The order of the
// checks is not tested.
TEST(MetaJson, Refusals) {
  // Together, seg and tail form the valid part of a document. A row that starts with seg completes
  // the segment, closes the array with "}]" and lets tail add the remaining required members, so
  // its own mistake is the only one.
  const std::string tail = R"(, "schema": [], "opstamp": 0})";
  const std::string seg = R"({"segments": [{"segment_id": "00000000-0000-0000-0000-000000000001", )";
  struct Case {
    std::string json;
    std::string error;
  };
  // Some rows need a closer look. The position in "found `g` at 8" counts from one, as seven zeros
  // come before it. An opstamp of 2^64 does not fit an integer, so it is reported as a floating
  // point number. The zstd message leaves out the level given in parentheses. That row uses the
  // R"j( delimiter because its text contains a parenthesis followed by a quote, which would end a
  // plain raw string.
  const Case cases[] = {
      {R"({"schema": [], "opstamp": 0})", "missing field `segments`"},
      {R"({"segments": [], "opstamp": 0})", "missing field `schema`"},
      {R"({"segments": [], "schema": []})", "missing field `opstamp`"},
      {R"({"segments": [], "segments": [])" + tail, "duplicate field `segments`"},
      {R"({"index_settings": {"docstore_compression": "zstd"}, "segments": [])" + tail,
       "unsupported variant `zstd`, please enable Quarlen's `zstd-compression` feature"},
      {R"j({"index_settings": {"docstore_compression": "zstd(compression_level=3)"}, "segments": [])j" + tail,
       "unsupported variant `zstd`, please enable Quarlen's `zstd-compression` feature"},
      {R"({"index_settings": {"docstore_compression": "gzip"}, "segments": [])" + tail,
       "unknown variant `gzip`, expected one of `none`, `lz4`"},
      {R"({"index_settings": {"docstore_blocksize": -1}, "segments": [])" + tail,
       "invalid value: integer `-1`, expected usize"},
      {R"({"index_settings": {"docstore_compress_dedicated_thread": 1}, "segments": [])" + tail,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"index_settings": [], "segments": [])" + tail, "invalid type: sequence, expected struct IndexSettings"},
      {R"([])", "invalid type: sequence, expected struct UntrackedIndexMeta"},
      {R"({"segments": [{"segment_id": "not-a-uuid", "max_doc": 1}])" + tail,
       "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated format, "
       "found 10"},
      {R"({"segments": [{"segment_id": "0000000g-0000-0000-0000-000000000001", "max_doc": 1}])" + tail,
       "UUID parsing failed: invalid character: expected [0-9a-fA-F], found `g` at 8"},
      {R"({"segments": [{"segment_id": 7, "max_doc": 1}])" + tail,
       "invalid type: integer `7`, expected a formatted UUID string"},
      {seg + R"("max_doc": 4294967296}])" + tail, "invalid value: integer `4294967296`, expected u32"},
      {seg + R"("max_doc": 1.5}])" + tail, "invalid type: floating point `1.5`, expected u32"},
      {seg + R"("max_doc": 1, "deletes": {"opstamp": 1}}])" + tail, "missing field `num_deleted_docs`"},
      {seg + R"("max_doc": 1, "deletes": {"num_deleted_docs": 1}}])" + tail, "missing field `opstamp`"},
      {seg + R"("max_doc": 1, "deletes": 3}])" + tail, "invalid type: integer `3`, expected struct DeleteMeta"},
      {seg + R"("deletes": null}])" + tail, "missing field `max_doc`"},
      {R"({"segments": [], "schema": [], "opstamp": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"segments": [], "schema": [], "opstamp": 0} x)", ""},  // trailing text: a syntax error
      {R"({"segments": [], "schema": [{"name": "a"}], "opstamp": 0})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = parse_index_meta(c.json);
    ASSERT_FALSE(m);
    // An empty expected error marks the syntax-error row, where the refusal matters but its
    // wording is not fixed.
    if (!c.error.empty()) {
      EXPECT_EQ(m.error().message, c.error);
    }
  }
}

// The with_ calls return a new meta with the same id and leave the one they are called on usable.
// The live count is max_doc minus the deletes, here 10 - 3 = 7, and the name of the delete file
// carries the opstamp of the deletes.
TEST(SegmentMeta, FileNamesAndCounts) {
  SegmentMetaInventory inv;
  SegmentMeta fresh = inv.track({id_of(3), 0, std::nullopt});
  SegmentMeta full = fresh.with_max_doc(10);
  EXPECT_EQ(full.max_doc(), 10u);
  EXPECT_EQ(full.id(), fresh.id());
  SegmentMeta deleted = full.with_delete_meta(3, 42);
  EXPECT_EQ(deleted.num_docs(), 7u);
  EXPECT_EQ(deleted.delete_opstamp(), 42u);
  std::string stem = id_of(3).uuid_string();
  ASSERT_EQ(stem.size(), 32u);
  std::set<std::string> files;
  for (const char* suffix : {".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".42.del"}) {
    files.insert(stem + suffix);
  }
  EXPECT_EQ(deleted.list_files(), files);
  // A segment without deletes still lists a delete file, named with opstamp 0, so only this one
  // name differs between the two sets.
  files.erase(stem + ".42.del");
  files.insert(stem + ".0.del");
  EXPECT_EQ(full.list_files(), files);
  EXPECT_EQ(id_of(3).short_uuid_string(), stem.substr(0, 8));
  EXPECT_EQ(id_of(3).debug(), "Seg(\"" + stem.substr(0, 8) + "\")");

  // The 36-character form reads back to the same bytes and file names.
  auto parsed = SegmentId::parse(id_of(3).hyphenated());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id_of(3));
}

TEST(SegmentMetaDeathTest, Preconditions) {
  SegmentMetaInventory inv;
  SegmentMeta m = inv.track({id_of(4), 2, std::nullopt});
  // Three deletes in a segment of two documents would make the live count negative, so the call
  // aborts instead of returning an error.
  EXPECT_DEATH((void)m.with_delete_meta(3, 1), "There cannot be more deleted docs than there are docs.");
  // Giving a size works in the test above, where max_doc is still 0. Here it is already 2, and a
  // second size must abort.
  EXPECT_DEATH((void)m.with_max_doc(5), "max_doc");
}

TEST(SegmentMetaInventory, ListsMetasWhileTheyAreHeld) {
  SegmentMetaInventory inv;
  // Copying an inventory shares its list, so metas tracked through either object show up in both.
  SegmentMetaInventory shared = inv;
  std::optional<SegmentMeta> a = inv.track({id_of(5), 0, std::nullopt});
  SegmentMeta b = shared.track({id_of(6), 1, std::nullopt});
  std::optional<SegmentMeta> a2 = a->with_max_doc(4);  // tracked in the same inventory
  ASSERT_EQ(inv.all().size(), 3u);
  a.reset();
  // The dropped meta is gone and the remaining ones keep their tracking order: b first, then the
  // resized copy of a.
  auto live = inv.all();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id(), id_of(6));
  EXPECT_EQ(live[1].max_doc(), 4u);
  // The list holds metas of its own, which could keep entries alive. It is emptied before a2 is
  // dropped so that the next count sees b alone.
  live.clear();
  a2.reset();
  EXPECT_EQ(shared.all().size(), 1u);
  EXPECT_EQ(SegmentMetaInventory().all().size(), 0u);
}

// Builds random metas and requires that reading the written text gives an equal value, and that
// writing this value again gives the same text.
TEST(MetaJson, RandomMetasSurviveWriteReadWrite) {
  std::mt19937_64 rng(testing::fuzz_seed(25));
  const uint64_t iters = testing::fuzz_iters(300);
  for (uint64_t it = 0; it < iters; ++it) {
    UntrackedIndexMeta m;
    // The shift by 0 to 63 bits spreads block sizes over all magnitudes, not just huge ones.
    // Braced initializers are evaluated left to right, so a given seed produces the same meta on
    // each run.
    m.index_settings = {rng() % 2 ? Compressor::Lz4 : Compressor::None, rng() % 2 == 0, rng() >> (rng() % 64)};
    for (size_t n = rng() % 4; n > 0; --n) {
      std::array<uint8_t, 16> b;
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      InnerSegmentMeta s{SegmentId::from_bytes(b), static_cast<uint32_t>(rng()), std::nullopt};
      // The modulus is computed in 64 bits because max_doc can be 4294967295, and adding 1 in 32
      // bits would wrap to 0 and divide by zero. The result lies between 0 and max_doc, so a
      // segment never has more deletes than documents.
      if (rng() % 2) s.deletes = DeleteMeta{static_cast<uint32_t>(rng() % (uint64_t{s.max_doc} + 1)), rng()};
      m.segments.push_back(s);
    }
    SchemaBuilder sb;
    for (size_t n = rng() % 4; n > 0; --n) {
      // The number n differs for each field of a schema, so the builder cannot refuse a repeated
      // name. The optional suffix holds a dot, a backslash, a quote, a newline and a non-ASCII
      // letter to exercise escaping.
      std::string name = "f" + std::to_string(n) + (rng() % 2 ? ".x\\y\"\n\u00e9" : "");
      // This is a starting value that the switch replaces in every case, the default included.
      FieldType t = FieldType::str({});
      switch (rng() % 5) {
        case 0: t = FieldType::str({TextFieldIndexing{IndexRecordOption::WithFreqs, rng() % 2 == 0, "en_stem"},
                                    rng() % 2 == 0, FastFieldTextOptions::enabled_with_tokenizer("raw"), rng() % 2 == 0});
          break;
        case 1: t = FieldType::i64({rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0, rng() % 2 == 0});
          break;
        case 2: t = FieldType::date({true, false, true, false, DateTimePrecision::Nanoseconds}); break;
        case 3: t = FieldType::json_object({false, std::nullopt, FastFieldTextOptions::is_enabled(true), true}); break;
        default: t = FieldType::ip_addr({true, false, true, false}); break;
      }
      sb.add_field(FieldEntry{name, t}).value();
    }
    m.schema = sb.build();
    m.opstamp = rng();
    // The payload mixes a tab, another control character and a non-ASCII letter, which must all
    // survive the trip through JSON.
    if (rng() % 2) m.payload = std::string("p\t\x01\u00fc");
    std::string text = to_json(m);
    auto back = parse_index_meta(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    EXPECT_EQ(*back, m);
    EXPECT_EQ(to_json(*back), text);
  }
}

}  // namespace
}  // namespace zelkor::quarlen

namespace zelkor::quarlen {
namespace {

TEST(ReadIndexMeta, RefusesAsDataCorruptionOfMetaJson) {
  // The text stops right after the deletes key, so a row supplies just that value. Because the id
  // is fixed, using seg twice gives the repeated id of the third row.
  const std::string seg = R"({"segment_id": "00000000-0000-0000-0000-00000000000a", "max_doc": 10, "deletes": )";
  struct Case {
    std::string json;
    std::string shown;  // the engine error's display text
  };
  // The first row fails in parsing, and its message quotes both the parse error and the content.
  // The other two are well-formed JSON but contradict themselves, with 11 deletes in 10 documents
  // or one id listed twice, and their messages name the segment.
  const Case cases[] = {
      {"{}",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
       "Error(\"missing field `segments`\"). Content: \"{}\".'"},
      {R"({"segments": [)" + seg + R"({"num_deleted_docs": 11, "opstamp": 1}}], "schema": [], "opstamp": 2})",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Segment 00000000-0000-0000-0000-00000000000a "
       "lists 11 deleted documents but holds only 10.'"},
      {R"({"segments": [)" + seg + "null}, " + seg + R"({"num_deleted_docs": 1, "opstamp": 1}}], "schema": [], "opstamp": 2})",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Segment 00000000-0000-0000-0000-00000000000a "
       "is listed twice.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = read_index_meta(c.json);
    ASSERT_FALSE(m);
    ASSERT_TRUE(m.error().is<DataCorruption>());
    EXPECT_EQ(m.error().to_string(), c.shown);
  }
  // Exactly as many deleted documents as documents is a consistent segment.
  auto all_deleted = read_index_meta(R"({"segments": [)" + seg +
                                     R"({"num_deleted_docs": 10, "opstamp": 1}}], "schema": [], "opstamp": 2})");
  ASSERT_TRUE(all_deleted);
  SegmentMetaInventory inv;
  // track consumes the parsed value and registers its segments in inv. The result must stay alive
  // for the count of 1 below, since the inventory lists segments only while they are held.
  IndexMeta tracked = track(std::move(*all_deleted), inv);
  EXPECT_EQ(tracked.segments.at(0).num_docs(), 0u);
  EXPECT_EQ(inv.all().size(), 1u);
}

}  // namespace
}  // namespace zelkor::quarlen
