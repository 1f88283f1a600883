#pragma once
// SHA-256 and HMAC-SHA-256 on OpenSSL's libcrypto.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zelkor::common {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);

// The checksum of every storage engine file, frame and block: the first 8
// bytes of the SHA-256 digest read as a little-endian 64-bit integer.
uint64_t checksum64(std::string_view data);
// checksum64 of `first` followed by `second`, without joining them.
uint64_t checksum64(std::string_view first, std::string_view second);
// out[i] = checksum64(first[i], second[i]) for every i below the shortest
// of the three: several messages side by side where the CPU allows, which
// for messages of a few kilobytes and more costs well under one at a time.
void checksum64_many(std::span<const std::string_view> first, std::span<const std::string_view> second,
                     std::span<uint64_t> out);

Digest hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelkor::common
