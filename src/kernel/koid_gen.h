#pragma once
// Minting of KOIDs. Layout, big-endian:
//
//   bytes 0-5    low 48 bits of the minting Unix millisecond
//   bytes 6-9    u32 sequence within that millisecond, 0 for the first
//   bytes 10-15  low 48 bits of the salt given at open
//
// The minting millisecond never goes back while the generator lives: when
// the clock steps back, KOIDs keep the last millisecond and count on. A
// kernel starts its generator above the largest KOID its store holds
// (seed_above), so a reopen within the same millisecond, or with the clock
// set back, never mints a KOID that is taken.

#include <cstdint>
#include <mutex>

#include "kernel/clock.h"
#include "model/koid.h"

namespace zelkor::kernel {

class IdGen {
 public:
  // Without a seed, (salt, 0, 0): the first KOID takes the clock's millisecond.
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

// Where to start a generator, (last millisecond, sequence), so that every
// KOID it mints, of any salt, is above `largest`: the next one takes a
// later millisecond, or `largest`'s millisecond with the next sequence (the
// following millisecond when `largest` holds the last sequence).
struct IdSeed {
  uint64_t last_ms = 0;
  uint32_t seq = 0;
};
IdSeed seed_above(const model::KOID& largest);

}  // namespace zelkor::kernel
