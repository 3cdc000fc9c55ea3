#pragma once
// Unbounded multi-producer single-consumer channel with timed and non-blocking receives.
// A send fails once the receiver is gone; the receiver sees "disconnected" once no sender is left
// and the queue is empty. A waker lets another signal end a receive's wait, so a thread can
// block on the channel and that signal at once.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvat {

inline constexpr const char* CLOSED_CHANNEL_MESSAGE = "sending on a closed channel";

enum class RecvStatus { Ok, Timeout, Disconnected };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {
// FIFO over a ring of slots that grows by doubling and never shrinks, so a steady flow of
// messages allocates nothing once the ring has grown to the largest backlog.
template <class T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void swap(RingQueue& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  RingQueue<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool woken = false;  // a wake not yet seen by a receive
};
}  // namespace detail

// Ends the receiver's current wait, or its next one when none is in progress; that receive
// returns Timeout with no message. Holds no sending end, so it never keeps the channel open.
template <class T>
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::weak_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void wake() const {
    auto s = s_.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mutex);
      s->woken = true;
    }
    s->ready.notify_all();
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the message; fails with "sending on a closed channel" once the receiver is gone,
  // in which case the message is dropped.
  Status send(T value) const {
    if (!s_) return make_error(CLOSED_CHANNEL_MESSAGE);
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return make_error(CLOSED_CHANNEL_MESSAGE);
      s_->queue.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return {};
  }

  // Queues the message without waking the receiver: a receive that waits sees it at its next
  // wake (a later send, a waker, its time-out); one that does not wait sees it at once. For a
  // steady flow of messages that a woken send always follows.
  Status send_quietly(T value) const {
    if (!s_) return make_error(CLOSED_CHANNEL_MESSAGE);
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return make_error(CLOSED_CHANNEL_MESSAGE);
    s_->queue.push_back(std::move(value));
    return {};
  }

  // Wakes a receive that waits, for messages sent quietly.
  void wake_receiver() const {
    if (s_) s_->ready.notify_one();
  }

  // Messages waiting to be received.
  std::size_t len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

  bool valid() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mutex);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // A message, or Timeout when the time ran out or a waker woke the wait.
  Received<T> recv_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(s_->mutex);
    const auto now = std::chrono::steady_clock::now();
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) return recv_woken(lock);
    const auto deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (s_->queue.empty()) {
      if (s_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
      if (take_wake()) return {RecvStatus::Timeout, std::nullopt};
      if (s_->ready.wait_until(lock, deadline) == std::cv_status::timeout && s_->queue.empty())
        return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
    }
    return pop(lock);
  }

  Received<T> try_recv() {
    std::unique_lock lock(s_->mutex);
    if (s_->queue.empty())
      return {s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout, std::nullopt};
    return pop(lock);
  }

  // Waits without a time limit: a message, Disconnected, or Timeout when a waker woke it.
  Received<T> recv() {
    std::unique_lock lock(s_->mutex);
    return recv_woken(lock);
  }

  Waker<T> waker() const { return Waker<T>(s_); }

  std::size_t len() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

  // Drops the receiving end: later sends fail and queued messages are released.
  void close() {
    if (!s_) return;
    detail::RingQueue<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
  }

  bool valid() const { return s_ != nullptr; }

 private:
  bool take_wake() {
    if (!s_->woken) return false;
    s_->woken = false;
    return true;
  }
  Received<T> recv_woken(std::unique_lock<std::mutex>& lock) {
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0 || s_->woken; });
    if (!s_->queue.empty()) return pop(lock);
    if (s_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
    take_wake();
    return {RecvStatus::Timeout, std::nullopt};
  }
  Received<T> pop(std::unique_lock<std::mutex>&) {
    Received<T> r{RecvStatus::Ok, std::move(s_->queue.front())};
    s_->queue.pop_front();
    return r;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korvat
