#include "kernel/koid_gen.h"

namespace zelkor::kernel {

namespace {
// The low `n` bytes of `v`, big-endian, at `out`.
void put_low_be(uint8_t* out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}
}  // namespace

model::KOID make_koid(uint64_t ms, uint32_t seq, uint64_t salt) {
  model::KOID k;
  put_low_be(k.bytes.data(), ms, 6);
  put_low_be(k.bytes.data() + 6, seq, 4);
  put_low_be(k.bytes.data() + 10, salt, 6);
  return k;
}

IdSeed seed_above(const model::KOID& largest) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | largest.bytes[i];
  uint32_t seq = 0;
  for (int i = 6; i < 10; ++i) seq = seq << 8 | largest.bytes[i];
  // The next mint in the following millisecond wraps the sequence to 0.
  if (seq == UINT32_MAX) return IdSeed{ms + 1, UINT32_MAX};
  return IdSeed{ms, seq};
}

model::KOID IdGen::mint(const Clock& clock) {
  std::lock_guard lock(mu_);
  const uint64_t ms = clock.millis();
  if (ms > last_ms_) {
    last_ms_ = ms;
    seq_ = 0;
  } else {
    ++seq_;  // unsigned: wraps at 2^32
  }
  return make_koid(last_ms_, seq_, salt_);
}

}  // namespace zelkor::kernel
