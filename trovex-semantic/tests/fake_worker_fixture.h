// A model directory for the fake embedding worker: generated model files and
// their pins, the scenario the fake follows, and what it logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/tests/process_testing.h"
#include "trovex-media/tests/temp_dir.h"
#include "trovex-semantic/gemma.h"

namespace trovex::testing {

class FakeWorkerDir {
 public:
  FakeWorkerDir() {
    pins_.revision = "89abcdef0123456789abcdef0123456789abcdef";
    pins_.text_model = write_pinned(kTextModelFileName, "GGUF text model of the tests\n");
    pins_.projector = write_pinned(kProjectorFileName, "GGUF media projector of the tests\n");
    options_.pins = pins_;
    options_.handshake_timeout = std::chrono::seconds(60);
    options_.request_timeout = std::chrono::seconds(60);
  }

  const std::filesystem::path& dir() const { return temp_.root(); }
  EmbeddingRuntimeOptions& options() { return options_; }
  const ModelPins& pins() const { return pins_; }
  std::filesystem::path worker() const { return TROVEX_FAKE_EMBEDDING_WORKER; }

  void scenario(std::string_view lines) const { temp_.write("fake-worker-scenario", lines); }
  std::filesystem::path write(std::string_view name, std::string_view bytes) const { return temp_.write(name, bytes); }

  std::vector<std::string> logged(std::string_view kind) const {
    std::ifstream in(dir() / "fake-worker.log");
    std::vector<std::string> out;
    const std::string prefix = std::string(kind) + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  std::vector<std::string> starts() const { return logged("argv"); }
  std::vector<std::string> requests() const { return logged("request"); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const std::string& pid : logged("pid")) out.push_back(static_cast<pid_t>(std::stol(pid)));
    return out;
  }
  // Every worker the fake started has gone. A worker that is our child is
  // reaped at once; a wrapper's grandchild is killed with the group but ends
  // when the kernel gets to it, so it is given a generous while.
  void expect_nothing_running() const {
    for (const pid_t pid : pids()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(process_alive(pid)) << "worker " << pid << " still runs";
    }
  }

  WorkerStart start(bool force_cpu = false, bool query_role = false, unsigned threads = 2) const {
    return WorkerStart{dir(), worker(), threads, force_cpu, query_role};
  }
  Result<std::unique_ptr<GemmaWorkerSession>> spawn(bool force_cpu = false, bool query_role = false,
                                                    unsigned threads = 2) {
    return spawn_gemma_worker(start(force_cpu, query_role, threads), options_);
  }
  std::unique_ptr<GemmaWorkerSession> healthy(bool force_cpu = false, bool query_role = false) {
    auto session = spawn(force_cpu, query_role);
    EXPECT_TRUE(session) << session.error().to_string();
    return session ? std::move(*session) : nullptr;
  }

 private:
  FilePin write_pinned(std::string_view name, std::string_view content) {
    temp_.write(name, content);
    return FilePin{std::string(name), content.size(), sha256_hex(content)};
  }

  media::testing::TempDir temp_;
  ModelPins pins_;
  EmbeddingRuntimeOptions options_;
};

// The messages of an error, top first.
inline std::vector<std::string> chain_of(const Error& error) {
  std::vector<std::string> out;
  for (const ErrorLayer& layer : error.chain()) out.push_back(layer.message);
  return out;
}

}  // namespace trovex::testing
