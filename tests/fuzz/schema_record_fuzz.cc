// Stored schema records: a record decodes to a schema or fails with a CODEC
// error, and decoding the same bytes again gives the same outcome. (No
// encoder of the record lives in this tree to round-trip through.)

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "model/schema_record.h"

using namespace zelkor::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto schema = decode_schema(in);
  auto again = decode_schema(in);
  FUZZ_CHECK(schema.has_value() == again.has_value());
  if (!schema) {
    FUZZ_CHECK(schema.error().code() == ErrorCode::Codec);
    FUZZ_CHECK(schema.error().to_string() == again.error().to_string());
    return 0;
  }
  FUZZ_CHECK(schema->type_name == again->type_name);
  FUZZ_CHECK(schema->properties.size() == again->properties.size());
  return 0;
}
