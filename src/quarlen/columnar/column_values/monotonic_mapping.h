#pragma once
// The order-preserving forms of column values and the strictly monotonic
// mappings between value types.
//
// Internal form of each value type (to_internal / from_internal):
//
//   u64        itself
//   u32        zero extension; back: the low 32 bits
//   i64        the two's-complement bits with bit 63 flipped
//              (minimum -> 0, -1 -> 2^63-1, 0 -> 2^63, maximum -> 2^64-1)
//   DateTime   the i64 form of its nanosecond count (no precision applied)
//   f64        sign clear: the bits with bit 63 set; sign set: all bits
//              inverted. The IEEE total order: negative NaNs < -inf < ... <
//              -0.0 (2^63-1) < +0.0 (2^63) < ... < +inf < positive NaNs;
//              NaN payloads survive bit for bit
//   bool       false 0, true 1; back: anything but 0 is true
//   Ipv6Addr   (u128) the 16 octets as a big-endian number
//
// A mapping M has From and To types, `forward` and `backward`. Exactly six
// exist: the to-internal mapping of a type, the inverter of a mapping, and
// four numeric coercions (i64 -> f64, u64 -> f64, u64 -> i64, i64 -> u64).
//
// Value-range translation. A view with mapping M answers a value range of To
// by a range of From, translated inward: the lower bound becomes the
// smallest From value whose image is at or above it, the upper bound the
// largest whose image is at or below it. A bound beyond the From values a
// mapping is defined on opens that end when it lies outside them on its own
// side (a lower bound below all of them) and empties the range otherwise; a
// NaN bound matches nothing. So the rows returned are exactly those whose
// mapped value lies in the range asked for. The bit reinterpretations
// (u64 <-> i64) are monotonic only on the values both types hold; their
// views are built only over columns whose values all lie there.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "quarlen/common/vint.h"  // uint128_t
#include "quarlen/document/value.h"
#include "quarlen/schema/date_time.h"

namespace zelkor::quarlen::columnar {

inline constexpr uint64_t kTopBit = uint64_t{1} << 63;

template <class T>
struct MonotonicallyMappable;  // to_internal, from_internal, Internal

template <>
struct MonotonicallyMappable<uint64_t> {
  using Internal = uint64_t;
  static constexpr uint64_t to_internal(uint64_t v) { return v; }
  static constexpr uint64_t from_internal(uint64_t v) { return v; }
};

template <>
struct MonotonicallyMappable<uint32_t> {
  using Internal = uint64_t;
  static constexpr uint64_t to_internal(uint32_t v) { return v; }
  static constexpr uint32_t from_internal(uint64_t v) { return static_cast<uint32_t>(v); }
};

template <>
struct MonotonicallyMappable<int64_t> {
  using Internal = uint64_t;
  static constexpr uint64_t to_internal(int64_t v) { return static_cast<uint64_t>(v) ^ kTopBit; }
  static constexpr int64_t from_internal(uint64_t v) { return static_cast<int64_t>(v ^ kTopBit); }
};

template <>
struct MonotonicallyMappable<DateTime> {
  using Internal = uint64_t;
  static uint64_t to_internal(DateTime v) {
    return MonotonicallyMappable<int64_t>::to_internal(v.into_timestamp_nanos());
  }
  static DateTime from_internal(uint64_t v) {
    return DateTime::from_timestamp_nanos(MonotonicallyMappable<int64_t>::from_internal(v));
  }
};

template <>
struct MonotonicallyMappable<double> {
  using Internal = uint64_t;
  static constexpr uint64_t to_internal(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    return (b & kTopBit) == 0 ? b | kTopBit : ~b;
  }
  static constexpr double from_internal(uint64_t v) {
    return std::bit_cast<double>((v & kTopBit) != 0 ? v & ~kTopBit : ~v);
  }
};

template <>
struct MonotonicallyMappable<bool> {
  using Internal = uint64_t;
  static constexpr uint64_t to_internal(bool v) { return v ? 1 : 0; }
  static constexpr bool from_internal(uint64_t v) { return v != 0; }
};

template <>
struct MonotonicallyMappable<Ipv6Addr> {
  using Internal = uint128_t;
  static constexpr uint128_t to_internal(const Ipv6Addr& v) {
    uint128_t n = 0;
    for (uint8_t o : v.octets) n = (n << 8) | o;
    return n;
  }
  static constexpr Ipv6Addr from_internal(uint128_t n) {
    Ipv6Addr a;
    for (int i = 15; i >= 0; --i, n >>= 8) a.octets[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
    return a;
  }
};

template <class T>
using InternalOf = typename MonotonicallyMappable<T>::Internal;

template <class T>
constexpr uint64_t to_u64(T v)
  requires std::is_same_v<InternalOf<T>, uint64_t>
{
  return MonotonicallyMappable<T>::to_internal(v);
}

template <class T>
constexpr T from_u64(uint64_t v)
  requires std::is_same_v<InternalOf<T>, uint64_t>
{
  return MonotonicallyMappable<T>::from_internal(v);
}

inline constexpr uint128_t to_u128(const Ipv6Addr& v) { return MonotonicallyMappable<Ipv6Addr>::to_internal(v); }
inline constexpr Ipv6Addr from_u128(uint128_t v) { return MonotonicallyMappable<Ipv6Addr>::from_internal(v); }

// ---- The six strictly monotonic mappings (stateless) ----

template <class T>
struct StrictlyMonotonicMappingToInternal {
  using From = T;
  using To = InternalOf<T>;
  static To forward(From v) { return MonotonicallyMappable<T>::to_internal(v); }
  static From backward(To v) { return MonotonicallyMappable<T>::from_internal(v); }
};

template <class M>
struct StrictlyMonotonicMappingInverter {
  using From = typename M::To;
  using To = typename M::From;
  static To forward(From v) { return M::backward(v); }
  static From backward(To v) { return M::forward(v); }
};

// The mapping of a reader's u64 values to the column's value type.
template <class T>
using FromInternal = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

namespace detail {
inline constexpr double kTwo63 = 9223372036854775808.0;
inline constexpr double kTwo64 = 18446744073709551616.0;
}  // namespace detail

struct MapI64ToF64 {
  using From = int64_t;
  using To = double;
  // Nearest double, ties to even.
  static double forward(int64_t v) { return static_cast<double>(v); }
  // Toward zero, saturated; NaN gives 0.
  static int64_t backward(double v) {
    if (std::isnan(v)) return 0;
    if (v >= detail::kTwo63) return std::numeric_limits<int64_t>::max();
    if (v < -detail::kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
};

struct MapU64ToF64 {
  using From = uint64_t;
  using To = double;
  static double forward(uint64_t v) { return static_cast<double>(v); }
  // Toward zero, saturated; NaN and negative values give 0.
  static uint64_t backward(double v) {
    if (std::isnan(v) || v < 0) return 0;
    if (v >= detail::kTwo64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
  }
};

struct MapI64ToU64 {
  using From = int64_t;
  using To = uint64_t;
  static uint64_t forward(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t backward(uint64_t v) { return static_cast<int64_t>(v); }
};

struct MapU64ToI64 {
  using From = uint64_t;
  using To = int64_t;
  static int64_t forward(uint64_t v) { return static_cast<int64_t>(v); }
  static uint64_t backward(int64_t v) { return static_cast<uint64_t>(v); }
};

// ---- Value-range translation ----

// The inner range a view asks its inner column for: none (nothing can
// match), a range, or a scan of the view's own values where no single inner
// range selects exactly the rows asked for.
template <class From>
struct RangeTranslation {
  enum class Kind : uint8_t { Empty, Range, ScanValues };
  Kind kind = Kind::Empty;
  From start{};
  From end{};

  static RangeTranslation empty() { return {}; }
  static RangeTranslation range(From s, From e) { return {Kind::Range, s, e}; }
  static RangeTranslation scan_values() { return {Kind::ScanValues, {}, {}}; }
};

namespace detail {

// M is monotonic on [dmin, dmax] and every To value between the images of
// the two ends is the image of a From value (so `backward` of a bound inside
// gives both the smallest and the largest preimage that matter).
template <class M>
RangeTranslation<typename M::From> clamp_translate(typename M::To lo, typename M::To hi, typename M::From dmin,
                                                   typename M::From dmax) {
  const auto imin = M::forward(dmin);
  const auto imax = M::forward(dmax);
  if (imax < lo || hi < imin) return RangeTranslation<typename M::From>::empty();
  const auto a = lo <= imin ? dmin : M::backward(lo);
  const auto b = imax <= hi ? dmax : M::backward(hi);
  return RangeTranslation<typename M::From>::range(a, b);
}

// M is monotonic (non-decreasing) on the integers [dmin, dmax]: the smallest
// x with lo <= f(x) and the largest with f(x) <= hi, by bisection. Any
// comparison with NaN fails, so a NaN bound finds nothing.
template <class M>
RangeTranslation<typename M::From> bisect_translate(typename M::To lo, typename M::To hi, typename M::From dmin,
                                                    typename M::From dmax) {
  using F = typename M::From;
  if (!(lo <= M::forward(dmax)) || !(M::forward(dmin) <= hi)) return RangeTranslation<F>::empty();
  F a = dmin, b = dmax;  // smallest x in [a, b] with lo <= f(x); f(b) qualifies
  while (a < b) {
    const F mid = static_cast<F>(a + static_cast<F>((static_cast<__int128>(b) - a) / 2));
    if (lo <= M::forward(mid)) b = mid;
    else a = mid + 1;
  }
  const F first = a;
  a = dmin, b = dmax;  // largest x in [a, b] with f(x) <= hi; f(a) qualifies
  while (a < b) {
    const F mid = static_cast<F>(b - static_cast<F>((static_cast<__int128>(b) - a) / 2));
    if (M::forward(mid) <= hi) a = mid;
    else b = mid - 1;
  }
  return RangeTranslation<F>::range(first, a);
}

template <class T>
struct IsToInternal : std::false_type {};
template <class T>
struct IsToInternal<StrictlyMonotonicMappingToInternal<T>> : std::true_type {
  using Type = T;
};
template <class T>
struct IsFromInternal : std::false_type {};
template <class T>
struct IsFromInternal<FromInternal<T>> : std::true_type {
  using Type = T;
};

}  // namespace detail

// The inner range for the view range [lo, hi] of a view with mapping M.
template <class M>
RangeTranslation<typename M::From> translate_range(typename M::To lo, typename M::To hi) {
  using F = typename M::From;
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  if constexpr (detail::IsFromInternal<M>::value) {
    using T = typename detail::IsFromInternal<M>::Type;
    if constexpr (std::is_same_v<T, double>) {
      // The finite values and the infinities sit between the two NaN runs,
      // where IEEE comparison follows the internal order except that -0.0
      // equals +0.0: a bound at zero takes in both.
      if (std::isnan(lo) || std::isnan(hi)) return RangeTranslation<F>::empty();
      const uint64_t a = lo == 0 ? to_u64(-0.0) : to_u64(lo);
      const uint64_t b = hi == 0 ? to_u64(0.0) : to_u64(hi);
      return RangeTranslation<F>::range(a, b);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      return detail::clamp_translate<M>(lo, hi, 0, std::numeric_limits<uint32_t>::max());
    } else if constexpr (std::is_same_v<T, bool>) {
      return detail::clamp_translate<M>(lo, hi, 0, kU64Max);
    } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
      return RangeTranslation<F>::range(to_u128(lo), to_u128(hi));
    } else {  // u64, i64, DateTime: bijections onto u64
      return RangeTranslation<F>::range(to_u64(lo), to_u64(hi));
    }
  } else if constexpr (detail::IsToInternal<M>::value) {
    using T = typename detail::IsToInternal<M>::Type;
    if constexpr (std::is_same_v<T, double>) {
      // A NaN run or a single zero of the two cannot be told apart by an
      // IEEE range over the inner values: scan the view's own values then.
      if (hi < lo) return RangeTranslation<F>::empty();
      if (lo < to_u64(-std::numeric_limits<double>::infinity()) ||
          hi > to_u64(std::numeric_limits<double>::infinity()) || lo == to_u64(0.0) || hi == to_u64(-0.0))
        return RangeTranslation<F>::scan_values();
      return RangeTranslation<F>::range(from_u64<double>(lo), from_u64<double>(hi));
    } else if constexpr (std::is_same_v<T, bool>) {
      return detail::clamp_translate<M>(lo, hi, false, true);
    } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
      return RangeTranslation<F>::range(from_u128(lo), from_u128(hi));
    } else if constexpr (std::is_same_v<T, DateTime>) {
      return RangeTranslation<F>::range(from_u64<DateTime>(lo), from_u64<DateTime>(hi));
    } else {
      return detail::clamp_translate<M>(lo, hi, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
  } else if constexpr (std::is_same_v<M, MapI64ToF64> || std::is_same_v<M, MapU64ToF64>) {
    return detail::bisect_translate<M>(lo, hi, std::numeric_limits<F>::min(), std::numeric_limits<F>::max());
  } else if constexpr (std::is_same_v<M, MapU64ToI64>) {
    return detail::clamp_translate<M>(lo, hi, 0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  } else {
    static_assert(std::is_same_v<M, MapI64ToU64>, "no other mapping exists");
    return detail::clamp_translate<M>(lo, hi, 0, std::numeric_limits<int64_t>::max());
  }
}

}  // namespace zelkor::quarlen::columnar
