#include "trovex-media/tool_runner.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"

namespace trovex::media {

namespace {

constexpr std::size_t kReadChunk = 65'536;

// Counts finished readers, so that the runner wakes as soon as both are done
// rather than at its next poll.
class Finished {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait_for_all(int readers, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return count_ >= readers; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// One reader thread and what it hands back when joined.
struct Reader {
  std::thread thread;
  std::optional<Result<std::string>> result;
  bool panicked = false;

  void run(platform::UniqueFd pipe, std::size_t cap, const platform::CancelSignal* cancel, Finished& finished) {
    try {
      result.emplace(read_decoder_output(std::move(pipe), cap, cancel));
    } catch (...) {
      panicked = true;
    }
    finished.mark();
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // Every path of the runner joins first; this only keeps a missed path from
  // ending the process.
  ~Reader() { join(); }
};

// What a joined reader contributes: nothing, or the run's error. A read that
// the runner itself cancelled (a pipe still held open past the deadline)
// leaves the decision to the deadline.
std::optional<Error> reader_failure(Reader& reader, const char* panic_message, bool cancelled) {
  if (reader.panicked || !reader.result) return Error(panic_message);
  if (*reader.result) return std::nullopt;
  const Error& error = reader.result->error();
  if (cancelled && error.io_code() == ECANCELED) return std::nullopt;
  return error;
}

}  // namespace

Result<std::string> read_decoder_output(platform::UniqueFd pipe, std::size_t cap,
                                        const platform::CancelSignal* cancel) {
  const std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
  std::string buffer;
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == buffer.size())
      buffer.resize(std::min(limit, std::max(buffer.size() * 2, std::min(limit, kReadChunk))));
    const std::size_t got = TROVEX_TRY(platform::read_some(pipe.get(), buffer.data() + filled, buffer.size() - filled, cancel));
    if (got == 0) break;
    filled += got;
  }
  if (filled > cap) return fail("Decoder output exceeded byte budget");
  buffer.resize(filled);
  return buffer;
}

Result<MediaToolOutput> run_media_tool(platform::SpawnOptions command, std::chrono::milliseconds deadline,
                                       std::size_t stdout_cap, std::size_t stderr_cap) {
  command.stdin_source = platform::StdinSource::kNull;
  command.stderr_target = platform::StderrTarget::kPipe;
  platform::CancelSignal cancel = TROVEX_TRY(platform::CancelSignal::create());
  platform::ChildProcess child = TROVEX_TRY_CTX(platform::ChildProcess::spawn(command), "Launch configured FFmpeg tool");
  // The child description is released here, as the run takes it over.
  command = platform::SpawnOptions();
  if (!child.stdout_pipe()) return fail("Missing decoder stdout");
  if (!child.stderr_pipe()) return fail("Missing decoder stderr");
  // Room for all the output a caller accepts (up to the 1 MiB an
  // unprivileged pipe may have), so that the tool does not wait on the
  // reader; a refusal only costs speed.
  const std::size_t room = std::min<std::size_t>(stdout_cap, std::size_t{1} << 20);
  if (room > 65'536) ::fcntl(child.stdout_pipe().get(), F_SETPIPE_SZ, static_cast<int>(room));

  Finished finished;
  Reader out, err;
  auto stop = [&] {
    child.kill_and_reap();
    cancel.fire();
    out.join();
    err.join();
  };
  try {
    out.thread = std::thread([&, pipe = std::move(child.stdout_pipe())]() mutable {
      platform::set_current_thread_name("media-stdout");
      out.run(std::move(pipe), stdout_cap, &cancel, finished);
    });
    err.thread = std::thread([&, pipe = std::move(child.stderr_pipe())]() mutable {
      platform::set_current_thread_name("media-stderr");
      err.run(std::move(pipe), stderr_cap, &cancel, finished);
    });
  } catch (const std::system_error& e) {
    stop();
    return fail_errno(e.code().value() != 0 ? e.code().value() : EAGAIN);
  }

  const auto start = std::chrono::steady_clock::now();
  auto overdue = [&] { return std::chrono::steady_clock::now() - start > deadline; };
  const auto end_of_deadline = start + deadline;
  std::optional<platform::ExitStatus> exit;
  bool timed_out = false;
  bool reap_failed = false;
  for (;;) {
    auto polled = child.poll_exit();
    if (!polled) {
      stop();
      return fail(std::move(polled).error());
    }
    if (*polled) {
      exit = **polled;
      // Reaps the child and ends anything it left running in its group.
      child.kill_and_reap();
      break;
    }
    if (overdue()) {
      reap_failed = !child.kill_and_reap().has_value();
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kToolPollInterval);
  }
  // The group is gone, so the pipes end; a descendant that left the group
  // could still hold one open, and the deadline bounds that wait too.
  bool cancelled = false;
  if (!timed_out && !finished.wait_for_all(2, end_of_deadline)) timed_out = true;
  if (timed_out) {
    cancel.fire();
    cancelled = true;
  }
  out.join();
  err.join();
  if (reap_failed) return fail_errno(ECHILD);

  if (auto failure = reader_failure(out, "Decoder stdout reader panicked", cancelled)) return fail(std::move(*failure));
  if (auto failure = reader_failure(err, "Decoder stderr reader panicked", cancelled)) return fail(std::move(*failure));
  if (timed_out) return fail("Decoder exceeded time budget");
  MediaToolOutput output;
  output.standard_output = std::move(**out.result);
  output.standard_error = std::move(**err.result);
  if (exit && exit->success()) return output;
  return failf("Decoder failed: {}", truncate_chars(lossy_utf8(output.standard_error), kToolErrorChars));
}

}  // namespace trovex::media
