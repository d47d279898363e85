// A bounded channel between threads: one receiver, any number of counted
// senders. The receiver sees it closed once every sender is gone and nothing
// is queued; senders see it closed once the receiver is gone, and what they
// send then is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace trovex {

template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<T, Timeout, Closed>;

  enum class TrySend { kSent, kFull, kClosed };

  // One counted sending end; the channel counts it from creation to drop.
  class Sender {
   public:
    Sender(Sender&& other) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->senders;
      state_->changed.notify_all();
    }

    // Waits for room; false (and the value dropped) when the receiver is gone.
    bool send(T value) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      state_->changed.notify_all();
      return true;
    }

    // Never waits. `value` is moved from only when it was sent.
    [[nodiscard]] TrySend try_send(T&& value) {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return TrySend::kClosed;
      if (state_->queue.size() >= state_->capacity) return TrySend::kFull;
      state_->queue.push_back(std::move(value));
      state_->changed.notify_all();
      return TrySend::kSent;
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  // `capacity` values may wait in the queue; at least one.
  explicit BoundedChannel(std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;
  // Dropping the receiver drops what is queued and wakes waiting senders.
  ~BoundedChannel() { close(); }

  Sender sender() { return Sender(state_); }

  // The oldest queued value; else Closed once no sender is left, else
  // Timeout at the deadline.
  Received receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->changed.notify_all();
      return Received(std::in_place_index<0>, std::move(value));
    }
    if (state_->senders == 0) return Closed{};
    return Timeout{};
  }

  Received receive_for(std::chrono::nanoseconds timeout) {
    return receive_until(std::chrono::steady_clock::now() + timeout);
  }

  // Ends receiving early, as dropping the channel does.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trovex
