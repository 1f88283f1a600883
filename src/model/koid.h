#pragma once
// KOID: the 16-byte identity of a knowledge object, the same for all of its
// versions. Compared, ordered and hashed as unsigned bytes, so sorting KOIDs
// sorts them by minting time first (the kernel mints bytes 0-5 as the
// big-endian Unix milliseconds, 6-9 as a per-millisecond counter, 10-15 as
// the low 48 bits of the store's salt).

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelkor::model {

class KError;

struct KOID {
  static constexpr size_t kSize = 16;
  std::array<uint8_t, kSize> bytes{};

  // The first 16 bytes of `raw` (nullopt when fewer are present).
  static std::optional<KOID> from_raw(std::string_view raw) {
    if (raw.size() < kSize) return std::nullopt;
    KOID k;
    std::memcpy(k.bytes.data(), raw.data(), kSize);
    return k;
  }
  // The 16 bytes as a byte-string view (for row keys); valid while *this is.
  std::string_view raw() const {
    return {reinterpret_cast<const char*>(bytes.data()), kSize};
  }

  // 32 lower-case hex digits, two per byte, in byte order. Also the display
  // form.
  std::string to_hex() const;

  // Trims Unicode white space at both ends, then needs exactly 32 hex digits
  // of either case. Fails with INVALID_OBJECT "koid hex must be 32 chars, got
  // {len} (value: '{text}')" or "koid hex contains non-hex char".
  static std::expected<KOID, KError> from_hex(std::string_view text);

  // Bytes 0-7 and 8-15 as big-endian numbers: the pair (high, low) orders
  // KOIDs as their bytes do, so sorts and searches over many KOIDs may
  // keep and compare the two words instead.
  [[gnu::always_inline]] uint64_t high() const { return word(0); }
  [[gnu::always_inline]] uint64_t low() const { return word(8); }
  // The KOID whose high() and low() these are.
  [[gnu::always_inline]] static KOID from_words(uint64_t high, uint64_t low) {
    KOID k;
    put_word(k.bytes.data(), high);
    put_word(k.bytes.data() + 8, low);
    return k;
  }

  // As unsigned bytes, compared as the two words: sorting and checking the
  // order of many KOIDs then calls no library function.
  [[gnu::always_inline]] friend std::strong_ordering operator<=>(const KOID& a, const KOID& b) {
    const uint64_t ha = a.high(), hb = b.high();
    if (ha != hb) return ha <=> hb;
    return a.low() <=> b.low();
  }
  [[gnu::always_inline]] friend bool operator==(const KOID& a, const KOID& b) {
    return a.high() == b.high() && a.low() == b.low();
  }

 private:
  // Bytes [at, at + 8) as a big-endian number, and back.
  [[gnu::always_inline]] uint64_t word(size_t at) const {
    uint64_t w;
    std::memcpy(&w, bytes.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
  [[gnu::always_inline]] static void put_word(uint8_t* at, uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    std::memcpy(at, &w, sizeof w);
  }
};

std::ostream& operator<<(std::ostream& os, const KOID& k);

}  // namespace zelkor::model

template <>
struct std::hash<zelkor::model::KOID> {
  size_t operator()(const zelkor::model::KOID& k) const noexcept {
    return std::hash<std::string_view>{}(k.raw());
  }
};

template <>
struct fmt::formatter<zelkor::model::KOID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelkor::model::KOID& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_hex(), ctx);
  }
};

// KOID::from_hex returns a KError; make it complete for every includer.
#include "model/error.h"
