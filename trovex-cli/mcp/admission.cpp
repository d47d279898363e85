/*
 * Admits one tool body at a time, runs it on a dedicated thread and shapes what it produced into a
 * tool result. A caller takes the permit, posts a job and may wait for the thread to go idle;
 * run_body turns exceptions into an outcome, and tool_result turns that into JSON. One mutex and
 * one condition variable carry all signals between the callers and the thread.
 */
#include "trovex-cli/mcp/admission.h"

#include "base/platform/process.h"

namespace trovex::mcp {

std::optional<Permit::Held> Permit::try_acquire() {
  std::lock_guard lock(mutex_);
  if (!free_) return std::nullopt;
  free_ = false;
  return Held(this);
}

void Permit::Held::release() {
  // Clearing the owner first makes a second release harmless, so an explicit call followed by the
  // destructor frees the permit once.
  Permit* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  std::lock_guard lock(owner->mutex_);
  owner->free_ = true;
}

// The thread member is declared last, so the mutex, condition and flags exist before loop() uses
// them.
BodyThread::BodyThread() : thread_([this] { loop(); }) {}

BodyThread::~BodyThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BodyThread::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
  }
  changed_.notify_all();
}

void BodyThread::wait_idle() {
  std::unique_lock lock(mutex_);
  // Taking the job and setting running_ happen under one lock, so a waiter never sees a false idle
  // moment between them.
  changed_.wait(lock, [&] { return !job_ && !running_; });
}

void BodyThread::loop() {
  platform::set_current_thread_name("mcp-tool-body");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return job_.has_value() || stop_; });
    // The job is tested before stopping, so one posted just before destruction still runs.
    if (!job_) return;  // stopping with nothing left to run
    Job job = std::move(*job_);
    job_.reset();
    running_ = true;
    // The job runs unlocked, so other threads can still call post and wait_idle. An exception
    // leaving it would terminate the process.
    lock.unlock();
    job();
    job = nullptr;  // whatever the job captured is released before idling
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

BodyOutcome run_body(const std::function<Result<JsonValue>()>& body) {
  try {
    return BodyOutcome{body(), std::nullopt};
  } catch (const std::exception& e) {
    return BodyOutcome{JsonValue::object(), std::string("Tool task ended abnormally: ") + e.what()};
  } catch (...) {
    return BodyOutcome{JsonValue::object(), std::string("Tool task ended abnormally")};
  }
}

namespace {

JsonValue shaped(JsonValue object, bool is_error) {
  JsonValue item = JsonValue::object();
  item["type"] = "text";
  // The text must be made before the object is moved into structuredContent below.
  item["text"] = json_value_to_text(object);
  JsonValue result = JsonValue::object();
  result["content"] = JsonValue::array({std::move(item)});
  result["isError"] = is_error;
  result["structuredContent"] = std::move(object);
  return result;
}

JsonValue error_object(std::string_view text) {
  JsonValue object = JsonValue::object();
  object["error"] = std::string(text);
  return object;
}

}  // namespace

JsonValue tool_error_from_message(std::string_view text) { return shaped(error_object(text), true); }

JsonValue tool_result(const BodyOutcome& outcome) {
  // Checked first because an abnormal outcome carries an empty object as its value, which would
  // otherwise be reported as success.
  if (outcome.abnormal_end) return tool_error_from_message(*outcome.abnormal_end);
  // Only the top message leaves the server, never the causes beneath it.
  if (!outcome.value) return tool_error_from_message(outcome.value.error().message());
  return shaped(*outcome.value, false);
}

}  // namespace trovex::mcp
