#pragma once
// Failures are values. Every layer names its own error type and aliases
// Result for it (model::Result<T> = std::expected<T, KError>, and so on).

#include <expected>
#include <utility>

namespace zelkor::common {

// std::expected that cannot be dropped: a call whose Result is ignored does
// not build (CI builds with -Werror). Converts to and from std::expected.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  using std::expected<T, E>::operator=;
  Result() : std::expected<T, E>() {}
  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

template <class E>
[[nodiscard]] std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace zelkor::common

// Propagates the error of a Result expression to the caller, otherwise yields
// its value. The enclosing function must return a Result with the same error.
#define ZK_TRY(expr)                                              \
  ({                                                              \
    auto&& zk_try_r_ = (expr);                                    \
    if (!zk_try_r_) return std::unexpected(std::move(zk_try_r_).error()); \
    std::move(zk_try_r_).value();                                 \
  })

// As ZK_TRY for Result<void>.
#define ZK_CHECK(expr)                                            \
  do {                                                            \
    auto&& zk_chk_r_ = (expr);                                    \
    if (!zk_chk_r_) return std::unexpected(std::move(zk_chk_r_).error()); \
  } while (0)
