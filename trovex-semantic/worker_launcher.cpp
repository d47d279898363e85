#include "trovex-semantic/worker_launcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace trovex {

namespace {

struct LaunchJob {
  const platform::SpawnOptions* options = nullptr;
  std::optional<Result<platform::ChildProcess>> result;
};

class Launcher {
 public:
  Launcher() {
    // Detached on purpose: it must outlive every session, including those
    // still open while static destructors run.
    std::thread([this] { run(); }).detach();
  }

  Result<platform::ChildProcess> spawn(const platform::SpawnOptions& options) {
    LaunchJob job{&options, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    changed_.notify_all();
    // A start only forks and waits for exec, so this wait is short.
    changed_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  void run() {
    platform::set_current_thread_name("gemma-launcher");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      LaunchJob* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<platform::ChildProcess> started = platform::ChildProcess::spawn(*job->options);
      lock.lock();
      job->result.emplace(std::move(started));
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LaunchJob*> jobs_;
};

}  // namespace

Result<platform::ChildProcess> spawn_on_launcher_thread(const platform::SpawnOptions& options) {
  // Never destroyed: the detached thread keeps using it until the process ends.
  static Launcher* const launcher = new Launcher();
  return launcher->spawn(options);
}

}  // namespace trovex
