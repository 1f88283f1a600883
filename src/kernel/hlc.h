#pragma once
// The hybrid clock that stamps commits. A stamp is the wall-clock Unix
// milliseconds shifted left by 16 bits plus a logical count in the low 16
// bits; the stamps one clock issues strictly increase, whatever the wall
// clock does.

#include <cstdint>
#include <mutex>

#include "kernel/clock.h"

namespace zelkor::kernel {

class Hlc {
 public:
  // `last` is the newest stamp already in use (the journal head's), so the
  // first stamp issued is above it even when the wall clock is behind.
  explicit Hlc(uint64_t last) : last_(last), completed_(last) {}

  // The next stamp: the clock's milliseconds << 16 when they have passed
  // the last stamp's, else the last stamp + 1. A burst of more than 65536
  // stamps in one millisecond carries into the millisecond bits; the next
  // clock reading beyond them starts a fresh count.
  uint64_t now(const Clock& clock);

  // The last stamp issued, without advancing.
  uint64_t last() const;

  // Records that the commit stamped `stamp` has written its rows. Commits
  // take their stamps one at a time and complete in that order.
  void complete(uint64_t stamp);
  // The newest stamp whose commit has completed: no commit stamped at or
  // below it is still being written, as one stamped by `now` may be.
  uint64_t completed() const;

 private:
  mutable std::mutex mu_;
  uint64_t last_;       // GUARDED_BY(mu_)
  uint64_t completed_;  // GUARDED_BY(mu_)
};

}  // namespace zelkor::kernel
