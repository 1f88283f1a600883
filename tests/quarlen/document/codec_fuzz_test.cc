// Mutated stored document records: the reader refuses them with an error or
// gives a document whose record, written again, reads back to the same
// values; nothing may crash, over-allocate or trip a sanitizer. Bounded by
// default; ZELKOR_FUZZ_ITERS raises the count and ZELKOR_FUZZ_SEED varies
// the inputs.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarlen/document/codec.h"
#include "quarlen/document/value_model.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen {
namespace {

constexpr uint32_t kFields = 8;

Schema all_stored() {
  SchemaBuilder b;
  TextOptions stored;
  stored.stored = true;
  for (uint32_t f = 0; f < kFields; ++f) EXPECT_TRUE(b.add_field({"f" + std::to_string(f), FieldType::str(stored)}));
  return b.build();
}

std::vector<OwnedValue> values_of(const CompactDoc& doc) {
  std::vector<OwnedValue> out;
  for (const auto& [field, value] : doc.field_values()) out.push_back(to_owned(value));
  return out;
}

TEST(CodecFuzz, MutatedRecordsAreRefusedOrReadConsistently) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(2802));
  const uint64_t iters = zelkor::testing::fuzz_iters(4000);
  const Schema schema = all_stored();
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    CompactDoc seed_doc;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
      OwnedValue v = testing::random_value(rng, 4);
      ASSERT_TRUE(seed_doc.append_field_value(Field(static_cast<uint32_t>(rng() % kFields)), Value(v)));
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(serialize_stored_doc(seed_doc, schema, bytes));
    for (int m = static_cast<int>(rng() % 4) + 1; m > 0; --m) {
      switch (rng() % 5) {
        case 0:
          if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          if (!bytes.empty()) bytes.resize(rng() % bytes.size());
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(rng() % (bytes.size() + 1)), static_cast<uint8_t>(rng()));
          break;
        case 3:  // a type code or count byte in a random place
          if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng() % 16 | (rng() % 2 ? 0x80 : 0));
          break;
        default:
          if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(rng() % bytes.size()));
      }
    }
    const uint32_t version = rng() % 4 == 0 ? 1 : 2;
    auto doc = deserialize_stored_doc(bytes, version);
    if (!doc) {
      EXPECT_FALSE(doc.error().to_string().empty());
      continue;
    }
    bool known_fields = true;
    for (const auto& fv : doc->field_value_addrs()) known_fields = known_fields && fv.field < kFields;
    if (!known_fields) continue;
    ++accepted;
    std::vector<uint8_t> again;
    ASSERT_TRUE(serialize_stored_doc(*doc, schema, again));
    auto reread = deserialize_stored_doc(again, kDocStoreVersion);
    ASSERT_TRUE(reread) << reread.error().to_string();
    std::vector<OwnedValue> first = values_of(*doc);
    // A top-level pre-tokenized value is stored as its text.
    for (OwnedValue& v : first) {
      if (auto* p = std::get_if<PreTokenizedString>(&v.kind)) v = OwnedValue(p->text);
    }
    ASSERT_EQ(values_of(*reread), first);
  }
  EXPECT_GT(accepted, iters / 20);
}

}  // namespace
}  // namespace zelkor::quarlen
