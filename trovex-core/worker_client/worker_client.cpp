#include "trovex-core/worker_client/worker_client.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/bounded_channel.h"
#include "base/error.h"
#include "base/platform/process.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/validate.h"

namespace trovex {

namespace {

using Clock = std::chrono::steady_clock;
using platform::CancelSignal;
using platform::ChildProcess;
using platform::UniqueFd;

constexpr auto kWaitSlice = std::chrono::milliseconds(5);
constexpr auto kExitPollPause = std::chrono::milliseconds(1);
constexpr std::size_t kChannelCapacity = 3;
constexpr std::size_t kReportsPerRun = 3;
constexpr std::size_t kErrorReadBytes = 1'024;
constexpr std::size_t kErrorOutputCap = 16'384;

ExtractionWorkerError failed(std::string message) {
  return ExtractionWorkerError{ExtractionWorkerError::Kind::kFailed, std::move(message)};
}

// What each of the three threads of a run sends, exactly once.
struct InputFinished {};
struct ErrorsFinished {};
struct FailureText {
  std::string text;
};
using WorkerReport = std::variant<InputFinished, ExtractionResponse, ErrorsFinished, FailureText>;

using ReportChannel = BoundedChannel<WorkerReport>;

// The run's pipe ends as protocol streams: every wait also watches the run's
// cancel signal, so a pipe kept open by an escaped grandchild cannot hang a
// thread past the end of the run.
class PipeSource final : public protocol::ByteSource {
 public:
  PipeSource(int fd, const CancelSignal& cancel) : fd_(fd), cancel_(cancel) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    return platform::read_some(fd_, data, size, &cancel_);
  }

 private:
  int fd_;
  const CancelSignal& cancel_;
};

class PipeSink final : public protocol::ByteSink {
 public:
  PipeSink(int fd, const CancelSignal& cancel) : fd_(fd), cancel_(cancel) {}
  Status write_all(std::string_view bytes) override { return platform::write_all(fd_, bytes, &cancel_); }

 private:
  int fd_;
  const CancelSignal& cancel_;
};

// Thread bodies. An exception ends the thread without a report; the run then
// sees the channel close early.
void run_document_input_thread(RequestHeader header, std::string payload, UniqueFd pipe,
                               ReportChannel::Sender sender, const CancelSignal& cancel) {
  platform::set_current_thread_name("document-input");
  PipeSink sink(pipe.get(), cancel);
  Status written = protocol::write_request_frame(sink, header, payload);
  pipe.reset();  // the worker sees the end of its input
  if (written) {
    sender.send(InputFinished{});
  } else {
    sender.send(FailureText{written.error().message()});
  }
}

void run_document_output_thread(RequestHeader header, UniqueFd pipe, ReportChannel::Sender sender,
                                const CancelSignal& cancel) {
  platform::set_current_thread_name("document-output");
  PipeSource source(pipe.get(), cancel);
  WorkerReport report = [&]() -> WorkerReport {
    Result<ExtractionResponse> response = protocol::read_response_frame(source, header);
    if (!response) return FailureText{response.error().message()};
    // Returns only when the worker closes its output or writes more.
    char extra;
    Result<std::size_t> got = source.read_some(&extra, 1);
    if (!got) return FailureText{got.error().message()};
    if (*got != 0) return FailureText{"Trailing extraction output"};
    return std::move(*response);
  }();
  sender.send(std::move(report));
  pipe.reset();
}

void run_document_errors_thread(UniqueFd pipe, ReportChannel::Sender sender, const CancelSignal& cancel) {
  platform::set_current_thread_name("document-errors");
  WorkerReport report = [&]() -> WorkerReport {
    char buffer[kErrorReadBytes];
    std::size_t total = 0;
    for (;;) {
      Result<std::size_t> got = platform::read_some(pipe.get(), buffer, sizeof buffer, &cancel);
      if (!got) return FailureText{got.error().message()};
      if (*got == 0) return ErrorsFinished{};
      total += *got;
      if (total > kErrorOutputCap) return FailureText{"Worker stderr exceeds budget"};
    }
  }();
  sender.send(std::move(report));
  pipe.reset();
}

template <class Body, class... Args>
std::thread start_thread(Body body, Args&&... args) {
  return std::thread(
      [body](auto&&... moved) {
        try {
          body(std::move(moved)...);
        } catch (...) {
          // Reported to the run as a thread that stopped without a report.
        }
      },
      std::forward<Args>(args)...);
}

// Owns one started worker for the length of a run. Releasing it kills the
// worker's whole process group (the job) and reaps the worker, wakes any
// thread still blocked on a pipe, and joins the threads in start order.
class RunningExtractionWorker {
 public:
  RunningExtractionWorker(ChildProcess process, CancelSignal cancel)
      : process_(std::move(process)), cancel_(std::move(cancel)) {}
  RunningExtractionWorker(const RunningExtractionWorker&) = delete;
  RunningExtractionWorker& operator=(const RunningExtractionWorker&) = delete;

  ~RunningExtractionWorker() {
    process_.kill_and_reap();
    cancel_.fire();
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  ChildProcess& process() { return process_; }
  const CancelSignal& cancel() const { return cancel_; }
  // Room for every thread of a run, so recording a started one cannot fail
  // (a joinable thread dropped unrecorded would end the process).
  void reserve_threads() { threads_.reserve(kReportsPerRun); }
  void add_thread(std::thread thread) { threads_.push_back(std::move(thread)); }

 private:
  ChildProcess process_;
  CancelSignal cancel_;
  std::vector<std::thread> threads_;
};

std::expected<ExtractionResponse, ExtractionWorkerError> wait_for_reports(
    RunningExtractionWorker& running, ReportChannel& channel, Clock::time_point start,
    std::chrono::nanoseconds deadline, const std::atomic<bool>* stop) {
  std::size_t reports = 0;
  std::optional<ExtractionResponse> kept;
  for (;;) {
    if (stop != nullptr && stop->load()) return std::unexpected(failed("Document extraction stopped"));
    const auto elapsed = Clock::now() - start;
    if (elapsed >= deadline)
      return std::unexpected(ExtractionWorkerError{ExtractionWorkerError::Kind::kTimedOut, {}});
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - elapsed, kWaitSlice);
    ReportChannel::Received received = channel.receive_for(slice);
    if (auto* report = std::get_if<WorkerReport>(&received)) {
      if (auto* failure = std::get_if<FailureText>(report)) return std::unexpected(failed(std::move(failure->text)));
      ++reports;
      if (auto* response = std::get_if<ExtractionResponse>(report)) kept = std::move(*response);
      if (reports < kReportsPerRun) continue;
    } else if (std::holds_alternative<ReportChannel::Timeout>(received)) {
      if (reports < kReportsPerRun) continue;
    } else {
      if (reports < kReportsPerRun) return std::unexpected(failed("Extraction I/O worker stopped"));
      std::this_thread::sleep_for(kExitPollPause);
    }

    // All three reports are in: the result waits only for the worker's exit,
    // observed without reaping it.
    Result<std::optional<platform::ExitStatus>> polled = running.process().poll_exit();
    if (!polled) return std::unexpected(failed(polled.error().message()));
    if (!polled->has_value()) continue;
    if (!(*polled)->success()) return std::unexpected(failed("Extraction worker exited unsuccessfully"));
    if (!kept) return std::unexpected(failed("Extraction I/O worker stopped"));
    return std::move(*kept);
  }
}

}  // namespace

std::string ExtractionWorkerError::display() const {
  if (kind == Kind::kTimedOut) return "Document extraction timed out";
  return "Document extraction failed: " + message;
}

std::string ExtractionWorkerError::debug() const {
  if (kind == Kind::kTimedOut) return "TimedOut";
  std::string out = "Failed(\"";
  for (const char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::expected<ExtractionResponse, ExtractionWorkerError> run_extraction_worker(
    const ExtractionWorker& worker, RequestHeader header, std::string payload, const std::atomic<bool>* stop) {
  if (worker.deadline <= std::chrono::nanoseconds::zero() || worker.deadline > kMaxExtractionDeadline)
    return std::unexpected(failed("Invalid extraction deadline"));
  if (Status valid = protocol::validate_request_payload(header, payload); !valid)
    return std::unexpected(failed(valid.error().message()));

  Result<CancelSignal> cancel = CancelSignal::create();
  if (!cancel) return std::unexpected(failed(cancel.error().message()));

  // The deadline covers starting the worker.
  const Clock::time_point start = Clock::now();
  platform::SpawnOptions options;
  options.executable = worker.executable;
  options.kill_with_parent = true;
  options.job = platform::ProcessJob{};
  Result<ChildProcess> child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(failed(child.error().message()));

  // Declared in this order so that the channel's receiving end is dropped
  // before the worker is released.
  RunningExtractionWorker running(std::move(*child), std::move(*cancel));
  ReportChannel channel(kChannelCapacity);
  UniqueFd input = std::move(running.process().stdin_pipe());
  UniqueFd output = std::move(running.process().stdout_pipe());
  UniqueFd errors = std::move(running.process().stderr_pipe());
  const CancelSignal& signal = running.cancel();
  try {
    running.reserve_threads();
    running.add_thread(start_thread(&run_document_input_thread, RequestHeader(header), std::move(payload),
                                    std::move(input), channel.sender(), std::cref(signal)));
    running.add_thread(start_thread(&run_document_output_thread, RequestHeader(header), std::move(output),
                                    channel.sender(), std::cref(signal)));
    running.add_thread(start_thread(&run_document_errors_thread, std::move(errors), channel.sender(),
                                    std::cref(signal)));
  } catch (const std::system_error& error) {
    return std::unexpected(failed(Error::io(error.code().value()).message()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed(Error::io(ENOMEM).message()));
  }
  return wait_for_reports(running, channel, start, worker.deadline, stop);
}

}  // namespace trovex
