#include "annforge/growable_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace zelkor::annforge {

namespace {

size_t page_size() {
  static const size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

}  // namespace

void GrowableBlock::reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  const size_t page = page_size();
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  const size_t want = (bytes + page - 1) / page * page;
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // A large graph sits in huge pages where the system allows them: a search
  // jumps between records at random, and with small pages nearly every jump
  // also misses the address translation cache. Only advice: without huge
  // pages the block works the same.
  (void)::madvise(p, want, MADV_HUGEPAGE);
#endif
  data_ = static_cast<std::byte*>(p);
  capacity_ = want;
}

void GrowableBlock::release() {
  if (data_ != nullptr) (void)::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace zelkor::annforge
