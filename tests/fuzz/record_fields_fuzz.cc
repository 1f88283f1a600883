// The partial read a type scan makes of a stored version: it refuses damage
// with a CODEC error, never reads past the record, and wherever the whole
// decode also accepts the bytes, every field it reads equals the whole
// decode's (the embedding's stored floats too).

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "fuzz/fuzz_check.h"
#include "model/codec.h"
#include "model/record_fields.h"

using namespace zelkor::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!has_record_header(in)) return 0;
  static const std::vector<std::string> wanted{"a", "c", "name", "absent"};
  RecordFields fields;
  auto read = read_record_fields(in, wanted, fields);
  if (!read) {
    FUZZ_CHECK(read.error().code() == ErrorCode::Codec);
    return 0;
  }
  auto full = decode_ko_stored(in);
  if (!full) return 0;
  FUZZ_CHECK(fields.koid == full->koid);
  FUZZ_CHECK(fields.version == full->version);
  FUZZ_CHECK(fields.commit_ts == full->commit_ts);
  FUZZ_CHECK(fields.type_name == full->metadata.type_name);
  FUZZ_CHECK(fields.tenant == full->metadata.tenant);
  FUZZ_CHECK(fields.owner == full->security.owner);
  FUZZ_CHECK(fields.acl == full->security.acl);
  FUZZ_CHECK(fields.lifecycle == full->lifecycle);
  const bool embedded = full->semantic && full->semantic->embedding;
  FUZZ_CHECK(fields.embedding.has_value() == embedded);
  if (embedded) {
    // The stored floats, bit for bit (a NaN among them too).
    const std::vector<float>& want = *full->semantic->embedding;
    FUZZ_CHECK(fields.embedding->size() == 4 * want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      FUZZ_CHECK(zelkor::common::get_u32_be(fields.embedding->data() + 4 * i) == std::bit_cast<uint32_t>(want[i]));
    }
  }
  for (uint64_t t : {uint64_t{0}, uint64_t{1} << 40, ~uint64_t{0}}) FUZZ_CHECK(fields.valid_at(t) == full->valid_at(t));
  size_t named = 0;
  for (const auto& [name, value] : full->properties) {
    if (std::ranges::find(wanted, name) == wanted.end()) continue;
    ++named;
    auto it = fields.properties.find(name);
    FUZZ_CHECK(it != fields.properties.end() && it->second.debug() == value.debug());
  }
  FUZZ_CHECK(fields.properties.size() == named);
  return 0;
}
