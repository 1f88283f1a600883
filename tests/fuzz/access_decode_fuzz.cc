// The decode of what a search reads of a stored object (with or without
// the record header), with and without properties kept: it accepts exactly
// what the whole decode accepts, fails with the same error text, and keeps
// of each part it reads what the whole decode reads (compared by their
// encoding, so floats compare by their bits).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "model/codec.h"

using namespace zelkor::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> none;
  static const std::vector<std::string> some{"a", "name", "absent", "a"};
  const auto whole = decode_ko_stored(in);
  for (const auto* only : {&none, &some}) {
    const auto access = decode_ko_access(in, *only);
    FUZZ_CHECK(access.has_value() == whole.has_value());
    if (!whole) {
      FUZZ_CHECK(whole.error().code() == ErrorCode::Codec);
      FUZZ_CHECK(access.error().to_string() == whole.error().to_string());
      continue;
    }
    KnowledgeObject want;
    want.koid = whole->koid;
    want.version = whole->version;
    want.commit_ts = whole->commit_ts;
    want.metadata.type_name = whole->metadata.type_name;
    want.metadata.tenant = whole->metadata.tenant;
    want.metadata.schema_version = whole->metadata.schema_version;
    want.semantic = whole->semantic;
    want.security.owner = whole->security.owner;
    want.security.acl = whole->security.acl;
    want.lifecycle = whole->lifecycle;
    want.origin = whole->origin;
    for (const auto& [name, value] : whole->properties) {
      for (const auto& kept : *only) {
        if (name == kept) {
          want.properties.insert_or_assign(name, value);
          break;
        }
      }
    }
    for (const char* name : {"valid_from", "valid_to"}) {
      if (auto it = whole->provenance.find(name); it != whole->provenance.end()) want.provenance.insert(*it);
    }
    FUZZ_CHECK(encode_ko(*access) == encode_ko(want));
  }
  return 0;
}
