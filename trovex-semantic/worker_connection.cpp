#include "trovex-semantic/worker_connection.h"

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace trovex {

namespace {

// The writer has no deadline of its own; it waits in slices until a request
// comes or the queue is dropped.
constexpr auto kWriterWaitSlice = std::chrono::hours(1);

void run_worker_reader(platform::UniqueFd output, const platform::CancelSignal* cancel,
                       WorkerConnection::LineChannel::Sender sender) {
  WorkerLineReader reader(output.get(), cancel);
  for (;;) {
    WorkerLine line = reader.read_line();
    const bool failed = std::holds_alternative<ReaderFailure>(line);
    // A put never waits: a line nobody asked for, or no receiver, ends the reader.
    if (sender.try_send(std::move(line)) != WorkerConnection::LineChannel::TrySend::kSent) break;
    if (failed) break;
  }
  // `output` closes and `sender` drops here: the session then sees the reader
  // as ended once the queue is empty.
}

void run_worker_writer(platform::UniqueFd input, const platform::CancelSignal* cancel,
                       std::unique_ptr<WorkerConnection::RequestChannel> requests,
                       WorkerConnection::AckChannel::Sender acks) {
  // A worker that is gone makes the write fail with EPIPE; the SIGPIPE that
  // comes with it must not end a program that has not ignored it. Blocked
  // here, it stays pending on this thread and is dropped when it ends.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    auto received = requests->receive_for(kWriterWaitSlice);
    if (std::holds_alternative<WorkerConnection::RequestChannel::Timeout>(received)) continue;
    if (std::holds_alternative<WorkerConnection::RequestChannel::Closed>(received)) break;
    std::string bytes = std::move(std::get<0>(received));
    bytes += '\n';
    WriteAck ack;
    if (Status written = platform::write_all(input.get(), bytes, cancel); !written) {
      ack.error = fmt::format("Cannot write local Gemma worker request: {}", written.error().message());
    }
    const bool write_failed = ack.error.has_value();
    if (acks.try_send(std::move(ack)) != WorkerConnection::AckChannel::TrySend::kSent) break;
    if (write_failed) break;
  }
  // `input` closes here, so the worker sees the end of its input.
}

}  // namespace

WorkerConnection::WorkerConnection(platform::ChildProcess child, std::unique_ptr<platform::CancelSignal> cancel)
    : child_(std::move(child)),
      cancel_(std::move(cancel)),
      responses_(std::make_unique<LineChannel>(1)),
      acks_(std::make_unique<AckChannel>(1)) {}

Result<std::unique_ptr<WorkerConnection>> WorkerConnection::attach(platform::ChildProcess child) {
  if (!child.stdin_pipe() || !child.stdout_pipe()) {
    child.kill_and_reap();
    return fail("Gemma worker protocol pipes missing");
  }
  Result<platform::CancelSignal> cancel = platform::CancelSignal::create();
  if (!cancel) return fail(std::move(cancel.error()));
  std::unique_ptr<WorkerConnection> connection(new WorkerConnection(
      std::move(child), std::make_unique<platform::CancelSignal>(std::move(*cancel))));
  connection->reader_ = std::thread(run_worker_reader, std::move(connection->child_.stdout_pipe()),
                                    connection->cancel_.get(), connection->responses_->sender());
  return connection;
}

void WorkerConnection::start_writer() {
  auto requests = std::make_unique<RequestChannel>(1);
  requests_.emplace(requests->sender());
  writer_ = std::thread(run_worker_writer, std::move(child_.stdin_pipe()), cancel_.get(), std::move(requests),
                        acks_->sender());
}

bool WorkerConnection::try_send_request(std::string bytes) {
  if (!requests_) return false;
  return requests_->try_send(std::move(bytes)) == RequestChannel::TrySend::kSent;
}

void WorkerConnection::shutdown() {
  requests_.reset();
  child_.kill_and_reap();
  if (cancel_) cancel_->fire();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  // Whatever the threads queued is dropped with the connection.
}

std::optional<pid_t> WorkerConnection::pid() const {
  if (child_.reaped()) return std::nullopt;
  return child_.pid();
}

}  // namespace trovex
