// Stored document records. The first input byte picks the store version
// (1 or 2), the rest is the record. A record is read or refused; what is
// read writes a version 2 record that reads back to the same values, and
// writing that again gives the same bytes.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/document/codec.h"

using namespace zelkor::quarlen;

namespace {

constexpr uint32_t kFields = 8;

const Schema& all_stored() {
  static const Schema schema = [] {
    SchemaBuilder b;
    TextOptions stored;
    stored.stored = true;
    for (uint32_t f = 0; f < kFields; ++f) (void)b.add_field({"f" + std::to_string(f), FieldType::str(stored)});
    return b.build();
  }();
  return schema;
}

std::vector<OwnedValue> values_of(const CompactDoc& doc) {
  std::vector<OwnedValue> out;
  for (const auto& [field, value] : doc.field_values()) out.push_back(to_owned(value));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t version = data[0] % 2 == 0 ? 2 : 1;
  auto doc = deserialize_stored_doc(std::span<const uint8_t>(data + 1, size - 1), version);
  if (!doc) {
    FUZZ_CHECK(!doc.error().to_string().empty());
    return 0;
  }
  for (const auto& fv : doc->field_value_addrs()) {
    if (fv.field >= kFields) return 0;
  }
  std::vector<uint8_t> first;
  FUZZ_CHECK(serialize_stored_doc(*doc, all_stored(), first).has_value());
  auto again = deserialize_stored_doc(first, kDocStoreVersion);
  FUZZ_CHECK(again.has_value());
  std::vector<OwnedValue> want = values_of(*doc);
  for (OwnedValue& v : want) {
    if (auto* p = std::get_if<PreTokenizedString>(&v.kind)) v = OwnedValue(p->text);
  }
  FUZZ_CHECK(values_of(*again) == want);
  std::vector<uint8_t> second;
  FUZZ_CHECK(serialize_stored_doc(*again, all_stored(), second).has_value());
  FUZZ_CHECK(first == second);
  return 0;
}
