// Model download and cached-file check, beside the peers that do the same
// work: `curl` fetching the same URL from the same loopback TLS hub, and
// `sha256sum` on the same cached files. Prints MB/s and CPU seconds (best of
// the runs) and the ratios.
//
//   trovex_assets_bench [--download-mb 1000] [--cache-mb 865] [--runs 3] [--dir /tmp]
//
// The hub serves from this process on other threads; our CPU time is the
// downloading thread's own, curl's and sha256sum's is their process's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "trovex-assets/model_download.h"
#include "trovex-assets/tests/testing/loopback_hub.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace trovex;
using namespace trovex::assets;
using Clock = std::chrono::steady_clock;

// Wall and CPU time are kept apart, so the two best values may come from different runs. The huge
// starting values lose to any real measurement.
struct Cost {
  double seconds = 1e300;
  double cpu = 1e300;
  void keep_best(double s, double c) {
    seconds = std::min(seconds, s);
    cpu = std::min(cpu, c);
  }
};

// User plus system time in seconds: 1 s 250,000 us of user time and 500,000 us of system time give
// 1.75.
double cpu_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Only the difference of two readings on the same thread has a meaning. RUSAGE_THREAD is specific
// to Linux.
double thread_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return cpu_of(usage);
}

// Runs a peer program; its wall time and CPU time.
std::pair<double, double> run_peer(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // cast is there because posix_spawnp takes char* for arguments it does not modify.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The peer's standard output is thrown away, while its standard error stays visible for its own
  // messages.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so a peer's wall time includes its process start.
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // wait4 fills this with the usage of this one child, where RUSAGE_CHILDREN would add up all the
  // peers run so far.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Death by a signal and a non-zero exit both stop the benchmark, so a failed run never enters
  // the figures.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return {seconds, cpu_of(usage)};
}

// Writes to a file and nothing else: the download without its digest,
// fsync and rename, to show what those cost.
struct PlainFile : ResponseReceiver {
  int fd;
  // Set only when hashing is to be measured. The digest is fed but never finished or compared, as
  // only its cost matters here.
  std::optional<Sha256> digest;
  PlainFile(const fs::path& path, bool hash) : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (hash) digest.emplace();
  }
  ~PlainFile() override { ::close(fd); }
  Status begin(std::optional<std::uint64_t>) override { return {}; }
  Status piece(std::string_view bytes) override {
    // A partial write counts as a failure and is not retried. A failed open also shows up here,
    // since writing to descriptor -1 fails.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return fail("short write");
    if (digest) digest->update(bytes);
    return {};
  }
};

void line(const char* what, std::uint64_t bytes, const Cost& cost) {
  // Megabytes are decimal: 1,000,000,000 bytes in 2 s print as 500.0 MB/s.
  std::printf("%-44s %8.1f MB/s  %6.2f s wall  %6.2f s CPU\n", what, static_cast<double>(bytes) / 1e6 / cost.seconds,
              cost.seconds, cost.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t download_mb = 1000, cache_mb = 865;
  int runs = 3;
  fs::path base = "/tmp";
  // Arguments are read as pairs of flag and value; an unknown flag or a last flag without a value
  // is passed over silently.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--download-mb") download_mb = std::stoull(argv[i + 1]);
    else if (flag == "--cache-mb") cache_mb = std::stoull(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    else if (flag == "--dir") base = argv[i + 1];
  }
  std::string dir_template = (base / "trovex-assets-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `dir` can be taken from the string only after this call.
  if (::mkdtemp(dir_template.data()) == nullptr) return 1;
  const fs::path dir = dir_template;

  // ---- Download from the loopback TLS hub.
  const testing::TestCertificates certificates = testing::make_test_certificates();
  testing::LoopbackHub hub(certificates);
  // One decimal megabyte, so a count of blocks is also a size in MB: the default 1000 repeats make
  // 1,000,000,000 bytes.
  constexpr std::size_t kBlock = 1000 * 1000;
  testing::HubReply reply{.body = testing::varied_bytes(kBlock, 7), .repeat = download_mb};
  const std::uint64_t download_bytes = reply.body_size();
  Sha256 expected;
  // The expected digest is built block by block, without holding the whole body in memory here.
  for (std::uint64_t i = 0; i < reply.repeat; ++i) expected.update(reply.body);
  const Artifact artifact{"model.gguf", download_bytes, expected.finish_hex()};
  hub.script("/model.gguf", {reply});
  const std::string url = hub.https_url() + "/model.gguf";
  const fs::path ca_file = dir / "ca.pem";
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // curl reads it.
  std::ofstream(ca_file) << certificates.ca_pem;

  HttpSettings settings;
  settings.root_certificates_pem = certificates.ca_pem;
  // Reports every variable as unset, so the caller's shell cannot change the client's behaviour
  // through this hook.
  settings.environment = [](std::string_view) { return std::nullopt; };
  HttpClient client = std::move(*HttpClient::create(settings));

  Cost ours, plain, hashed, curl;
  const fs::path target = dir / "model.gguf";
  // Each round runs all four variants in turn, so a slow spell of the machine is less likely to
  // fall on one of them alone.
  for (int r = 0; r < runs; ++r) {
    std::uint64_t progress = 0;
    auto start = Clock::now();
    double cpu = thread_cpu();
    if (auto done = download_model_artifact(target, artifact, progress, 0, client, url); !done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().to_string().c_str());
      return 1;
    }
    ours.keep_best(std::chrono::duration<double>(Clock::now() - start).count(), thread_cpu() - cpu);
    // Removed after each variant so that the next one starts without an existing target.
    fs::remove(target);

    for (bool hash : {false, true}) {
      start = Clock::now();
      cpu = thread_cpu();
      {
        // The enclosing block ends before the clock is read, so closing the file is part of the
        // measured time.
        PlainFile file(target, hash);
        if (!client.get(url, file)) return 1;
      }
      (hash ? hashed : plain).keep_best(std::chrono::duration<double>(Clock::now() - start).count(), thread_cpu() - cpu);
      fs::remove(target);
    }

    // curl is held to HTTP/1.1, kept off any proxy and given the hub's CA file; it fetches the
    // same URL to the same target.
    const auto [seconds, peer_cpu] =
        run_peer({"curl", "-sS", "--http1.1", "--noproxy", "*", "--cacert", ca_file.string(), "-o", target.string(), url});
    curl.keep_best(seconds, peer_cpu);
    fs::remove(target);
  }
  std::printf("download of %.0f MB from the loopback TLS hub (best of %d)\n", static_cast<double>(download_bytes) / 1e6,
              runs);
  line("trovex download (SHA-256, fsync, rename)", download_bytes, ours);
  line("trovex client, file write only", download_bytes, plain);
  line("trovex client, file write and SHA-256", download_bytes, hashed);
  line("curl -o", download_bytes, curl);
  // A wall or CPU ratio above 1 means a higher cost than curl. The SHA-256 share compares the two
  // plain-file variants: 2.2 s against 2.0 s prints 10.0%.
  std::printf("ratios: trovex/curl wall %.2f, CPU %.2f; SHA-256 adds %.1f%% wall, %.1f%% CPU to the client\n\n",
              ours.seconds / curl.seconds, ours.cpu / curl.cpu, 100.0 * (hashed.seconds / plain.seconds - 1),
              100.0 * (hashed.cpu / plain.cpu - 1));

  // ---- Check of two cached files of the total model size, from the page
  // cache (each file read once before the runs).
  const std::uint64_t first_mb = cache_mb * 5 / 7;
  const std::uint64_t sizes[2] = {first_mb * kBlock, (cache_mb - first_mb) * kBlock};
  Artifact cached[2];
  const std::string cache_block = testing::varied_bytes(kBlock, 11);
  for (int f = 0; f < 2; ++f) {
    const fs::path path = dir / fmt::format("cached-{}.gguf", f);
    // Closed at the end of each pass, so both files are flushed before `cat` reads them.
    std::ofstream out(path, std::ios::binary);
    Sha256 digest;
    for (std::uint64_t i = 0; i < sizes[f] / kBlock; ++i) {
      out.write(cache_block.data(), static_cast<std::streamsize>(cache_block.size()));
      digest.update(cache_block);
    }
    // The path is the bare file name; the check below joins it to `dir`.
    cached[f] = Artifact{path.filename(), sizes[f], digest.finish_hex()};
  }
  run_peer({"cat", (dir / "cached-0.gguf").string(), (dir / "cached-1.gguf").string()});
  Cost verify, sha256sum;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const double cpu = thread_cpu();
    // A false answer and an error both end the program, since value_or turns the error into false.
    for (const Artifact& a : cached)
      if (!verify_cached_model_artifact(dir / a.path, a).value_or(false)) return 1;
    verify.keep_best(std::chrono::duration<double>(Clock::now() - start).count(), thread_cpu() - cpu);
    // One sha256sum process takes both files, so its start-up cost is counted once per run.
    const auto [seconds, peer_cpu] =
        run_peer({"sha256sum", (dir / "cached-0.gguf").string(), (dir / "cached-1.gguf").string()});
    sha256sum.keep_best(seconds, peer_cpu);
  }
  const std::uint64_t cache_bytes = sizes[0] + sizes[1];
  std::printf("check of two cached files, %.0f MB in all (best of %d)\n", static_cast<double>(cache_bytes) / 1e6, runs);
  line("trovex cached-file check", cache_bytes, verify);
  line("sha256sum", cache_bytes, sha256sum);
  std::printf("ratios: trovex/sha256sum wall %.2f, CPU %.2f\n", verify.seconds / sha256sum.seconds,
              verify.cpu / sha256sum.cpu);

  fs::remove_all(dir);
  return 0;
}
