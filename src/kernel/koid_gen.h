#pragma once
// Minting of KOIDs. Layout, big-endian:
//
//   bytes 0-5    low 48 bits of the minting Unix millisecond
//   bytes 6-9    u32 sequence within that millisecond, 0 for the first
//   bytes 10-15  low 48 bits of the salt given at open
//
// The minting millisecond never goes back while the generator lives: when
// the clock steps back, KOIDs keep the last millisecond and count on. The
// sequence restarts with every generator (every kernel open), so a store
// reopened with its clock set back can mint a KOID again; the writers that
// create objects detect that through their expected version 0.

#include <cstdint>
#include <mutex>

#include "kernel/clock.h"
#include "model/koid.h"

namespace zelkor::kernel {

class IdGen {
 public:
  // A kernel opens its generator at (salt, 0, 0).
  explicit IdGen(uint64_t salt, uint64_t last_ms = 0, uint32_t seq = 0)
      : salt_(salt), last_ms_(last_ms), seq_(seq) {}

  model::KOID mint(const Clock& clock);

 private:
  std::mutex mu_;
  const uint64_t salt_;
  uint64_t last_ms_ = 0;  // GUARDED_BY(mu_)
  uint32_t seq_ = 0;      // GUARDED_BY(mu_); wraps at 2^32
};

// The KOID of (millisecond, sequence, salt), laid out as above.
model::KOID make_koid(uint64_t ms, uint32_t seq, uint64_t salt);

}  // namespace zelkor::kernel
