#pragma once
// BoundsRange: the lower and upper bound that range queries carry, each an
// included value, an excluded value or unbounded.

#include <expected>
#include <utility>
#include <variant>

namespace zelkor::quarlen {

template <class T>
struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  T value{};  // meaningful unless Unbounded

  static Bound included(T v) { return {Kind::Included, std::move(v)}; }
  static Bound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  bool operator==(const Bound&) const = default;

  // The same kind over f(value).
  template <class F>
  auto map(F&& f) const -> Bound<std::decay_t<decltype(f(value))>> {
    using U = std::decay_t<decltype(f(value))>;
    if (kind == Kind::Unbounded) return Bound<U>::unbounded();
    return {static_cast<typename Bound<U>::Kind>(kind), f(value)};
  }
};

template <class T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  BoundsRange(Bound<T> lower, Bound<T> upper) : lower_bound(std::move(lower)), upper_bound(std::move(upper)) {}
  bool operator==(const BoundsRange&) const = default;

  // Maps both ends with one function, keeping each end's kind.
  template <class F>
  auto map_bound(F&& f) const -> BoundsRange<std::decay_t<decltype(f(std::declval<const T&>()))>> {
    return {lower_bound.map(f), upper_bound.map(f)};
  }

  // As map_bound for a fallible f returning std::expected<U, E>: the first
  // error (lower end first) is returned.
  template <class F>
  auto map_bound_res(F&& f) const {
    using R = std::decay_t<decltype(f(std::declval<const T&>()))>;
    using U = typename R::value_type;
    using Out = std::expected<BoundsRange<U>, typename R::error_type>;
    auto one = [&](const Bound<T>& b) -> std::expected<Bound<U>, typename R::error_type> {
      if (b.is_unbounded()) return Bound<U>::unbounded();
      R r = f(b.value);
      if (!r) return std::unexpected(std::move(r).error());
      return Bound<U>{static_cast<typename Bound<U>::Kind>(b.kind), std::move(r).value()};
    };
    auto lo = one(lower_bound);
    if (!lo) return Out(std::unexpected(std::move(lo).error()));
    auto hi = one(upper_bound);
    if (!hi) return Out(std::unexpected(std::move(hi).error()));
    return Out(BoundsRange<U>{std::move(*lo), std::move(*hi)});
  }
};

}  // namespace zelkor::quarlen
