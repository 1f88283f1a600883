#pragma once
// The bloom hashes of a key (bloom.h), computed with the CPU's SHA-256
// instructions where it has them. A segment build digests every key it
// writes, and the general digest interface spends more on setting up and
// finishing a short key's digest than on the one block it compresses; the
// result is the same.

#include <string_view>

#include "storage/bloom.h"

namespace zelkor::storage {

// Equal to bloom_hashes(key) for every key.
BloomHashes bloom_hashes_direct(std::string_view key);

// Whether bloom_hashes_direct uses the SHA instructions on this CPU (else it
// falls back to bloom_hashes).
bool bloom_digest_accelerated();

}  // namespace zelkor::storage
