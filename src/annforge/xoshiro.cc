#include "annforge/xoshiro.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "annforge/error.h"

namespace zelkor::annforge {

Xoshiro256pp Xoshiro256pp::from_entropy() {
  std::array<uint64_t, 4> state{};
  auto* p = reinterpret_cast<unsigned char*>(state.data());
  size_t got = 0;
  while (got < sizeof state) {
    ssize_t r = ::getrandom(p + got, sizeof state - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "from_entropy failed: %s\n", Error::os(errno).message.c_str());
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  // An all-zero state would make the generator emit zeros forever.
  if ((state[0] | state[1] | state[2] | state[3]) == 0) state[0] = 1;
  return Xoshiro256pp(state);
}

Error Error::os(int err) {
  return {Kind::kOs, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace zelkor::annforge
