#pragma once
// A 64-bit fingerprint of a data block's bytes, several times cheaper than
// the block's checksum (SHA-256). A reader that has verified a block's
// checksum keeps the fingerprint of those bytes; a later load of the block
// from the file whose bytes have the same fingerprint holds the bytes that
// were verified, so their checksum is not computed again. Any other load is
// checked in full, and reports a damaged block as the first load would.
//
// The fingerprint evaluates a polynomial over GF(2^64) (modulo
// x^64 + x^4 + x^3 + x + 1) at a key r drawn once per process: with m_1 ..
// m_n the input's 8-byte little-endian words (the last one zero-padded)
// followed by the input's length as one more word,
//
//   fingerprint = m_1 r^n + m_2 r^(n-1) + ... + m_n r.
//
// Two different inputs of n words agree for at most n of the 2^64 keys, so
// bytes changed on disk go unnoticed with probability below n / 2^64 (under
// 2^-52 for a 16 KiB block), and a change confined to one word never does.

#include <cstdint>
#include <string_view>

namespace zelkor::storage {

// Whether this CPU computes fingerprints at their speed (carry-less
// multiplication). Without it fingerprint() returns 0 and every load is
// checked in full.
bool fingerprints_available();

// The fingerprint of `data` under this process's key; 0 when fingerprints
// are not available. A fingerprint that happens to be 0 is not kept.
uint64_t fingerprint(std::string_view data);

// The same under the key `r`: with the CPU's instructions (only when
// fingerprints_available()), and bit by bit as the definition above reads,
// which tests compare the fast one with.
uint64_t fingerprint_with_key(std::string_view data, uint64_t r);
uint64_t fingerprint_reference(std::string_view data, uint64_t r);

}  // namespace zelkor::storage
