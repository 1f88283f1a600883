#pragma once
// MemoryArena: the paged bump allocator under indexing's term maps and
// postings lists. Memory is addressed by 32-bit `Addr`s instead of pointers
// so a hash bucket is two words and a list header three and a half.
//
//   Addr  bits 31..20  page id (0..4095)
//         bits 19..0   offset inside the 1 MiB page
//         0xFFFFFFFF   the null address
//
// An allocation never spans two pages (one ending exactly at 1 MiB stays in
// its page), so moving an address forward inside an allocation is plain
// addition. Pages are taken from the platform only when the first byte of
// them is needed, and `mem_usage` counts those that exist: a fresh arena
// costs nothing, which keeps the segment writer's budget honest. Nothing is
// freed singly; the owner drops the whole arena, whose lightly written pages
// go back cleared to a pool the next arenas take from (memory_arena.cc says
// why). An arena is single-threaded; the pool is shared by every thread.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelkor::quarlen::arena {

// Stops the process: a broken invariant that valid use cannot reach.
[[noreturn]] void fatal(std::string_view message);

class Addr {
 public:
  static constexpr uint32_t kNullValue = 0xFFFFFFFF;
  static constexpr unsigned kPageBits = 20;

  constexpr Addr() = default;  // null
  constexpr explicit Addr(uint32_t value) : value_(value) {}
  static constexpr Addr null() { return Addr(); }
  static constexpr Addr from_page(uint32_t page_id, uint32_t offset) { return Addr((page_id << kPageBits) | offset); }

  constexpr bool is_null() const { return value_ == kNullValue; }
  constexpr uint32_t value() const { return value_; }
  constexpr uint32_t page_id() const { return value_ >> kPageBits; }
  constexpr uint32_t page_local() const { return value_ & ((1u << kPageBits) - 1); }
  // Inside one allocation only: the page bits never change.
  constexpr Addr offset(uint32_t n) const { return Addr(value_ + n); }

  // Addr(123)
  std::string debug() const;
  constexpr bool operator==(const Addr&) const = default;

 private:
  uint32_t value_ = kNullValue;
};

class MemoryArena {
 public:
  static constexpr uint32_t kPageSize = 1u << Addr::kPageBits;
  static constexpr uint32_t kMaxPages = 4096;
  // The pool keeps at most this many pages, each one only if at most its
  // first kKeptWritten bytes were handed out: it holds at most 2 MiB of
  // written memory and clears at most 256 KiB a page.
  static constexpr size_t kKeptPages = 8;
  static constexpr uint32_t kKeptWritten = kPageSize / 4;

  MemoryArena() = default;
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // `len` contiguous zero-initialized bytes in the last page, or at the start
  // of a new page when they do not fit. REQUIRES: len <= kPageSize.
  Addr allocate(uint32_t len);
  // A new page whose first `len` bytes are taken; the address of its start.
  // A 4097th page stops the process.
  Addr add_page(uint32_t len);

  // Bytes of the pages that exist.
  size_t mem_usage() const { return pages_.size() * size_t{kPageSize}; }
  size_t num_pages() const { return pages_.size(); }
  // Pages the pool holds now, over every arena of the process.
  static size_t kept_pages();

  // The bytes at `addr`. REQUIRES: addr came from this arena and the bytes
  // lie in its allocation.
  uint8_t* bytes_mut(Addr addr) { return pages_[addr.page_id()].data + addr.page_local(); }
  const uint8_t* bytes(Addr addr) const { return pages_[addr.page_id()].data + addr.page_local(); }
  std::span<const uint8_t> slice(Addr addr, size_t len) const { return {bytes(addr), len}; }

  // Plain values are copied in and out unaligned.
  template <class T>
  T read(Addr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, bytes(addr), sizeof(T));
    return v;
  }
  template <class T>
  void write(Addr addr, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes_mut(addr), &v, sizeof(T));
  }
  void write_bytes(Addr addr, std::span<const uint8_t> data) {
    if (!data.empty()) std::memcpy(bytes_mut(addr), data.data(), data.size());
  }

 private:
  // Owns one page; gives it back to the pool, or to the system, when dropped.
  struct Page {
    Page(uint8_t* data, uint32_t len) : data(data), len(len) {}
    Page(Page&& other) noexcept : data(std::exchange(other.data, nullptr)), len(other.len) {}
    Page& operator=(Page&&) = delete;
    ~Page();

    uint8_t* data;
    uint32_t len;  // bytes handed out from the start of the page
  };
  std::vector<Page> pages_;
};

}  // namespace zelkor::quarlen::arena
