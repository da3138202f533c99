#pragma once

// An unbounded multi-producer, single-consumer queue. Sending never blocks
// and is ignored once the receiver is gone; the receiver sees "closed" once
// every sender is gone and the queue is drained.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane_builder::image_build {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Receiver;

// Copyable; each copy counts as one sender. Any thread may send.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
      return false;
    }
    state_->queue.push_back(std::move(value));
    state_->ready.notify_one();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  void detach() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->ready.notify_all();
      }
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class TryRecv { value, empty, closed };

// Move-only; owned by one consumer thread.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
  }

  // Blocks for the next value; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] {
      return !state_->queue.empty() || state_->senders == 0;
    });
    return pop_locked();
  }

  // Never blocks. On TryRecv::value, `out` holds the value.
  TryRecv try_recv(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    out = pop_locked();
    if (out) {
      return TryRecv::value;
    }
    return state_->senders == 0 ? TryRecv::closed : TryRecv::empty;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane_builder::image_build
