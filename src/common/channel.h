#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never waits,
// so a producer holding its own locks (the kernel broadcasts inside its
// commit lock) is never held up by a slow consumer; items queue in memory
// until the receiver takes them.
//
// Senders are copyable and share the channel; the receiver is move-only.
// A send fails once the receiver is gone; a receive reports Disconnected
// once every sender is gone and the queue is drained, so items sent before
// the last sender went away are still delivered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelkor::common {

// Woken: a receive ended early by the receiver's Waker, with nothing queued.
enum class RecvError { Timeout, Disconnected, Woken };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  bool woken = false;  // the next receive that finds nothing queued returns Woken
};
}  // namespace detail

template <class T>
class Receiver;

// Ends the receiver's wait without an item: the next receive that finds
// the queue empty (the one waiting now, or the next one) returns Woken at
// once. Any thread may wake; wakes before that receive count once.
template <class T>
class Waker {
 public:
  void wake() const {
    {
      std::lock_guard lock(state_->mu);
      state_->woken = true;
    }
    state_->ready.notify_all();
  }

 private:
  friend class Receiver<T>;
  explicit Waker(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `item`; false (the item dropped) when the receiver is gone.
  bool send(T item) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest queued item, waiting as long as it takes.
  std::expected<T, RecvError> recv() { return take(std::nullopt); }

  // The oldest queued item, waiting at most `timeout`.
  std::expected<T, RecvError> recv_timeout(std::chrono::steady_clock::duration timeout) {
    return take(std::chrono::steady_clock::now() + timeout);
  }

  // The oldest queued item without waiting.
  std::expected<T, RecvError> try_recv() { return take(std::chrono::steady_clock::time_point::min()); }

  // A handle that wakes this receiver from another thread.
  Waker<T> waker() const { return Waker<T>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::expected<T, RecvError> take(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0 || state_->woken; };
    if (!deadline) {
      state_->ready.wait(lock, ready);
    } else if (!state_->ready.wait_until(lock, *deadline, ready)) {
      return std::unexpected(RecvError::Timeout);
    }
    if (state_->queue.empty()) {
      if (state_->senders == 0) return std::unexpected(RecvError::Disconnected);
      state_->woken = false;
      return std::unexpected(RecvError::Woken);
    }
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    return item;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // freed outside the lock
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace zelkor::common
