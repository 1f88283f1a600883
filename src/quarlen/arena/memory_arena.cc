#include "quarlen/arena/memory_arena.h"

#include <cstdio>
#include <new>

#include <fmt/format.h>

namespace zelkor::quarlen::arena {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::string Addr::debug() const { return fmt::format("Addr({})", value_); }

Addr MemoryArena::allocate(uint32_t len) {
  if (len > kPageSize) fatal("assertion failed: len <= PAGE_SIZE");
  if (pages_.empty() || pages_.back().len + len > kPageSize) return add_page(len);
  Page& page = pages_.back();
  const Addr addr = Addr::from_page(static_cast<uint32_t>(pages_.size() - 1), page.len);
  page.len += len;
  return addr;
}

Addr MemoryArena::add_page(uint32_t len) {
  const size_t page_id = pages_.size();
  if (page_id >= kMaxPages) fatal("assertion failed: page_id < 4096");
  auto* data = static_cast<uint8_t*>(zeroed_allocate(kPageSize));
  if (data == nullptr) throw std::bad_alloc();
  pages_.push_back(Page{std::unique_ptr<uint8_t, ZeroedFree>(data, ZeroedFree{kPageSize}), len});
  return Addr::from_page(static_cast<uint32_t>(page_id), 0);
}

}  // namespace zelkor::quarlen::arena
