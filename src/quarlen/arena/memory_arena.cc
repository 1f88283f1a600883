#include "quarlen/arena/memory_arena.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "quarlen/arena/zeroed_memory.h"

namespace zelkor::quarlen::arena {
namespace {

// Pages of dropped arenas, for the next arenas to take. A writer of small
// segments drops two arenas of one page each per segment; giving each page
// back to the system made the kernel interrupt every CPU running a thread
// of this process to flush its TLB, a thousand times a second and more, and
// the interrupt's time was charged to whatever those threads were doing,
// searches included. A kept page is cleared where it was written, which for
// a small segment is a few kilobytes.
struct PagePool {
  PagePool() { pages.reserve(MemoryArena::kKeptPages); }
  std::mutex mu;
  std::vector<uint8_t*> pages;  // GUARDED_BY(mu); each all zero
};

// Never destroyed: an arena may be dropped while the process exits.
PagePool& page_pool() {
  static PagePool* pool = new PagePool;
  return *pool;
}

uint8_t* take_page() {
  PagePool& pool = page_pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.pages.empty()) {
      uint8_t* page = pool.pages.back();
      pool.pages.pop_back();
      return page;
    }
  }
  return static_cast<uint8_t*>(zeroed_allocate(MemoryArena::kPageSize));
}

// Only the first `len` bytes of a page can have been written.
void give_page(uint8_t* page, uint32_t len) {
  if (len <= MemoryArena::kKeptWritten) {
    std::memset(page, 0, len);
    PagePool& pool = page_pool();
    std::lock_guard lock(pool.mu);
    if (pool.pages.size() < MemoryArena::kKeptPages) {
      pool.pages.push_back(page);
      return;
    }
  }
  ZeroedFree{MemoryArena::kPageSize}(page);
}

}  // namespace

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
  uint8_t* data = take_page();
  if (data == nullptr) throw std::bad_alloc();
  try {
    pages_.emplace_back(data, len);
  } catch (...) {
    give_page(data, 0);
    throw;
  }
  return Addr::from_page(static_cast<uint32_t>(page_id), 0);
}

MemoryArena::Page::~Page() {
  if (data != nullptr) give_page(data, len);
}

size_t MemoryArena::kept_pages() {
  PagePool& pool = page_pool();
  std::lock_guard lock(pool.mu);
  return pool.pages.size();
}

}  // namespace zelkor::quarlen::arena
