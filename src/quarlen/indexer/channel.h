#pragma once
// A bounded multi-producer multi-consumer channel. Senders and receivers are
// cloneable handles; the channel closes when its last sender goes, and
// receivers then get what is still queued, then the end. When the last
// receiver goes, sending fails at once (also for a sender blocked on a full
// channel), so nobody waits for a reader that will never come.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelkor::quarlen::indexer {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  // False when no receiver is left; the value is then dropped.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < capacity_; });
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value; none once no sender is left and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return senders_ == 0 || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) not_empty_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void drop_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    if (--receivers_ == 0) {
      dropped.swap(queue_);
      not_full_.notify_all();
    }
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;  // guarded by mu_
  size_t senders_ = 0;   // guarded by mu_
  size_t receivers_ = 0;  // guarded by mu_
};

// A counted handle on one side of a channel: making or copying one counts
// one more handle of that side, destroying one counts one less.
template <class T, void (ChannelState<T>::*Add)(), void (ChannelState<T>::*Drop)()>
class ChannelEnd {
 public:
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { ((*state_).*Add)(); }
  ChannelEnd(const ChannelEnd& other) : state_(other.state_) {
    if (state_) ((*state_).*Add)();
  }
  ChannelEnd(ChannelEnd&& other) noexcept = default;
  ChannelEnd& operator=(ChannelEnd other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelEnd() {
    if (state_) ((*state_).*Drop)();
  }

 protected:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Sender : public ChannelEnd<T, &ChannelState<T>::add_sender, &ChannelState<T>::drop_sender> {
 public:
  using ChannelEnd<T, &ChannelState<T>::add_sender, &ChannelState<T>::drop_sender>::ChannelEnd;
  // Blocks while the channel is full; false (value dropped) when no
  // receiver is left.
  bool send(T value) const { return this->state_->send(std::move(value)); }
};

template <class T>
class Receiver : public ChannelEnd<T, &ChannelState<T>::add_receiver, &ChannelState<T>::drop_receiver> {
 public:
  using ChannelEnd<T, &ChannelState<T>::add_receiver, &ChannelState<T>::drop_receiver>::ChannelEnd;
  // Blocks until a value arrives; none when the channel is closed and
  // drained.
  std::optional<T> recv() const { return this->state_->recv(); }
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelkor::quarlen::indexer
