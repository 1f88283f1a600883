#pragma once
// xoshiro256++: the generator of the graph's level draws.

#include <array>
#include <cstdint>

namespace zelkor::annforge {

class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(const std::array<uint64_t, 4>& state) : s_(state) {}

  // The state splitmix64 expands from `seed`: the same seed, the same
  // stream.
  static Xoshiro256pp seeded(uint64_t seed);

  uint64_t next() {
    const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

}  // namespace zelkor::annforge
