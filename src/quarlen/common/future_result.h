#pragma once
// FutureResult: the awaited outcome of an operation that runs on another
// thread. Either failed before it started, or pending on a one-shot channel
// whose sending side the operation holds. If the sending side is destroyed
// without sending (the operation ended early), `wait` returns SystemError
// with the text its creator fixed. Dropping an unwaited FutureResult does not
// stop the operation; its later send is discarded.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quarlen/common/error.h"

namespace zelkor::quarlen {

template <class T>
class FutureResult {
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> value;  // guarded by mu
    bool closed = false;             // guarded by mu: sent or sender gone
  };

 public:
  // The sending side: moves to the operation's thread, sends at most once.
  // Destroying it unsent releases the waiter with the creator's text.
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(std::nullopt); }

    void send(Result<T> result) { close(std::move(result)); }

   private:
    friend class FutureResult;
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    void close(std::optional<Result<T>> result) {
      if (!ch_) return;
      {
        std::lock_guard lock(ch_->mu);
        ch_->value = std::move(result);
        ch_->closed = true;
      }
      ch_->cv.notify_all();
      ch_.reset();
    }
    std::shared_ptr<Channel> ch_;
  };

  // A pending result and its sending side; `error_msg` is what `wait`
  // reports when the sender disappears without sending.
  static std::pair<FutureResult, Sender> create(std::string error_msg) {
    auto ch = std::make_shared<Channel>();
    return {FutureResult(Pending{ch, std::move(error_msg)}), Sender(ch)};
  }
  static FutureResult failed(QuarlenError error) { return FutureResult(std::move(error)); }

  // Blocks until the operation's result arrives (at once for a failed result
  // or one already sent).
  Result<T> wait() && {
    if (auto* err = std::get_if<QuarlenError>(&state_)) return std::unexpected(std::move(*err));
    Pending& p = std::get<Pending>(state_);
    std::unique_lock lock(p.ch->mu);
    p.ch->cv.wait(lock, [&] { return p.ch->closed; });
    if (p.ch->value) return std::move(*p.ch->value);
    return std::unexpected(QuarlenError::system_error(std::move(p.error_msg)));
  }

 private:
  struct Pending {
    std::shared_ptr<Channel> ch;
    std::string error_msg;
  };
  explicit FutureResult(Pending p) : state_(std::move(p)) {}
  explicit FutureResult(QuarlenError e) : state_(std::move(e)) {}

  std::variant<Pending, QuarlenError> state_;
};

// Runs `f` (returning Result<T>) and sends its result. An exception from `f`
// is swallowed after the sender is destroyed unsent, so the waiter is
// released with its creator's text instead of blocking forever. For the body
// of a thread that fulfils a FutureResult.
template <class T, class F>
void fulfil_with(typename FutureResult<T>::Sender sender, F&& f) noexcept {
  try {
    sender.send(std::forward<F>(f)());
  } catch (...) {
    // `sender` is destroyed on leaving this scope, unsent.
  }
}

}  // namespace zelkor::quarlen
