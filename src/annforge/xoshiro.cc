/*
 * Expands a seed into generator state, and builds an Error from an errno value.
 */
#include "annforge/xoshiro.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "annforge/error.h"

namespace zelkor::annforge {

Xoshiro256pp Xoshiro256pp::seeded(uint64_t seed) {
  std::array<uint64_t, 4> state{};
  // Each word mixes a different seed value reversibly, so the four differ and the state is never
  // all zero.
  for (auto& word : state) {
    uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return Xoshiro256pp(state);
}

Error Error::os(int err) {
  return {Kind::kOs, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace zelkor::annforge
