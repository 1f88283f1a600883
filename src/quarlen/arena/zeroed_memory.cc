#include "quarlen/arena/zeroed_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace zelkor::quarlen::arena {
namespace {

// Below this a block comes from the heap: mapping it would cost more than
// clearing it.
constexpr size_t kMappedFrom = 64 << 10;

}  // namespace

void* zeroed_allocate(size_t bytes) {
  if (bytes < kMappedFrom) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void ZeroedFree::operator()(void* p) const {
  if (p == nullptr) return;
  if (bytes < kMappedFrom) {
    std::free(p);
  } else {
    ::munmap(p, bytes);
  }
}

}  // namespace zelkor::quarlen::arena
