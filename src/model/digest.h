#pragma once
// The object model's digests: content digests of object records and the
// audit chain (sha256), and the audit MAC under a 32-byte key (hmac_sha256).

#include <string_view>

#include "common/sha256.h"
#include "model/event.h"

namespace zelkor::model {

inline Hash256 sha256(std::string_view data) { return common::sha256(data); }

inline Hash256 hmac_sha256(const Hash256& key, std::string_view data) {
  return common::hmac_sha256(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data);
}

}  // namespace zelkor::model
