// One tool body at a time: a single permit and a state lock, both only ever
// tried, never waited for, and the one long-lived thread the bodies run on.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "trovex-cli/json_output.h"

namespace trovex::mcp {

// A counting semaphore created with one permit.
class Permit {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() { release(); }
    void release();

   private:
    friend class Permit;
    explicit Held(Permit* owner) : owner_(owner) {}
    Permit* owner_;
  };

  std::optional<Held> try_acquire();

 private:
  std::mutex mutex_;
  bool free_ = true;
};

// The server state behind a lock that is only tried. A holder that ends by an
// exception marks the lock broken for the rest of the run.
template <class State>
class StateLock {
 public:
  explicit StateLock(State state) : state_(std::move(state)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
      owner_->mutex_.unlock();
    }
    State& operator*() const { return owner_->state_; }
    State* operator->() const { return &owner_->state_; }

   private:
    friend class StateLock;
    explicit Guard(StateLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    StateLock* owner_;
    int exceptions_;
  };

  // The lock, or the error `busy` when it is held or broken.
  Result<Guard> try_lock(std::string_view busy) {
    if (!mutex_.try_lock()) return fail(std::string(busy));
    if (broken_) {
      mutex_.unlock();
      return fail(std::string(busy));
    }
    return Guard(this);
  }

  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // only read and written while mutex_ is held
  State state_;
};

// What a body produced: its result object, its error value, or the text of
// an abnormal end (an exception escaped it).
struct BodyOutcome {
  Result<JsonValue> value = JsonValue::object();
  std::optional<std::string> abnormal_end;
};

// Runs one callable at a time on a thread that lives as long as the runner.
// Embedding workers started from a body are tied to the thread that started
// them, so every body runs on this same thread.
class BodyThread {
 public:
  using Job = std::move_only_function<void()>;

  BodyThread();
  BodyThread(const BodyThread&) = delete;
  BodyThread& operator=(const BodyThread&) = delete;
  // Finishes the job in flight, then joins the thread.
  ~BodyThread();

  // Hands over a job; the caller holds the permit, so the thread is idle.
  void post(Job job);
  // Waits until no job is queued or running.
  void wait_idle();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Job> job_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Runs `body` and turns an escaping exception into an abnormal end.
BodyOutcome run_body(const std::function<Result<JsonValue>()>& body);

// The tools/call result of an outcome: one text item holding the compact JSON
// of the object, the object as structured content, and isError.
JsonValue tool_result(const BodyOutcome& outcome);
JsonValue tool_error_from_message(std::string_view text);

}  // namespace trovex::mcp
