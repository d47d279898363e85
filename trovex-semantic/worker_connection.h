// One running embedding worker process and the two threads that move lines
// between the session and its pipes. Internal to the worker client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/bounded_channel.h"
#include "base/error.h"
#include "base/platform/process.h"
#include "trovex-semantic/worker_protocol.h"

namespace trovex {

// The writer's report on one request: absent error means it was written.
struct WriteAck {
  std::optional<std::string> error;
};

class WorkerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using LineChannel = BoundedChannel<WorkerLine>;
  using AckChannel = BoundedChannel<WriteAck>;
  using RequestChannel = BoundedChannel<std::string>;

  // Takes over a started child and starts the reader thread on its standard
  // output. "Gemma worker protocol pipes missing" when a pipe is absent (the
  // child is then killed and reaped).
  static Result<std::unique_ptr<WorkerConnection>> attach(platform::ChildProcess child);

  WorkerConnection(const WorkerConnection&) = delete;
  WorkerConnection& operator=(const WorkerConnection&) = delete;
  ~WorkerConnection() { shutdown(); }

  // Starts the writer thread on the child's standard input.
  void start_writer();

  // The next line from the reader, until `deadline`.
  LineChannel::Received wait_line(Clock::time_point deadline) { return responses_->receive_until(deadline); }

  bool has_requests() const { return requests_.has_value(); }
  // Queues one request without waiting; false when the queue is full or the
  // writer is gone.
  bool try_send_request(std::string bytes);
  AckChannel::Received wait_ack(Clock::time_point deadline) { return acks_->receive_until(deadline); }

  // Kills the worker's process group and reaps it; the threads stay.
  void terminate() { child_.kill_and_reap(); }

  // Drops the request queue (the writer closes the worker's input and ends),
  // kills and reaps the process group, wakes both threads wherever they wait
  // and joins them. A wrapper's grandchild that still holds the pipes cannot
  // hold the threads: they also wait on the cancel signal. Idempotent.
  void shutdown();

  // While the child is owned and not reaped.
  std::optional<pid_t> pid() const;

 private:
  WorkerConnection(platform::ChildProcess child, std::unique_ptr<platform::CancelSignal> cancel);

  platform::ChildProcess child_;
  std::unique_ptr<platform::CancelSignal> cancel_;
  std::unique_ptr<LineChannel> responses_;
  std::unique_ptr<AckChannel> acks_;
  std::optional<RequestChannel::Sender> requests_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace trovex
