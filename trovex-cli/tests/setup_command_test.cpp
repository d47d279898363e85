// `trovex setup` as built, on its failure paths: it can only ever reach the
// real hub, so every run here happens inside a network namespace of its own
// (only a loopback interface) with a loopback proxy set. Where the machine
// gives no such namespace the tests are skipped; they never fall back to the
// open network.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "trovex-assets/tests/testing/loopback_hub.h"
#include "trovex-cli/tests/program_run.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using testing::ConnectProxy;
using testing::LoopbackHub;
using testing::ProgramRun;
using testing::read_file;
using testing::write_file;

const std::string kBanner =
    "Setting up Google EmbeddingGemma 2; cached assets are reused (865 MB maximum download).\n";

bool write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves this process into a new network namespace (through a user namespace
// when not privileged) and brings its loopback interface up. False when the
// machine does not allow it.
bool enter_private_network() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
      if (!write_proc("/proc/self/setgroups", "deny") ||
          !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    if (!up) return false;
    // Nothing but the loopback interface may exist in here.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool only_loopback = true;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next)
      if (std::strcmp(a->ifa_name, "lo") != 0) only_loopback = false;
    ::freeifaddrs(list);
    return only_loopback;
  }();
  return entered;
}

class SetupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_network()) GTEST_SKIP() << "no private network namespace on this machine";
    char pattern[] = "/tmp/trovex-setup-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    model_dir_ = dir_ / "models";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs `program` in the test directory with exactly `environment`.
  ProgramRun run(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment) {
    return testing::run_program(program, args, dir_, {.environment = environment});
  }

  ProgramRun trovex(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
    return run(std::string(TROVEX_BIN_DIR) + "/trovex", args, environment);
  }

  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(model_dir_, ec))
      if (entry.path().filename().string().starts_with(".trovex-model-")) out.push_back(entry.path().filename());
    return out;
  }

  // Three CONNECTs to the hub, the second at least 250 ms after the first and
  // the third at least 500 ms after the second.
  void expect_three_spaced_connects(const ConnectProxy& proxy) {
    const auto connects = proxy.connects();
    ASSERT_EQ(connects.size(), 3u);
    for (const auto& connect : connects) EXPECT_EQ(connect.target, "huggingface.co:443");
    EXPECT_GE(connects[1].at - connects[0].at, std::chrono::milliseconds(250));
    EXPECT_GE(connects[2].at - connects[1].at, std::chrono::milliseconds(500));
  }

  fs::path dir_, model_dir_;
};

TEST_F(SetupCommand, RefusedTunnelFailsAfterThreeAttemptsAndLeavesFilesAlone) {
  // An outdated text model and a file of the user's stay byte for byte.
  const std::string old_model = "an outdated text model";
  write_file(model_dir_ / "embeddinggemma-2-Q8_0.gguf", old_model);
  write_file(model_dir_ / "notes.txt", "mine");
  // The upper-case HTTP_PROXY, which libcurl on its own would ignore, and the
  // lower-case https_proxy.
  for (const char* variable : {"HTTP_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    ConnectProxy proxy;
    ProgramRun run = trovex({"setup", "--model-dir", "models"}, {{variable, proxy.url()}, {"HOME", dir_.string()}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kBanner +
                           "Error: model artifact embeddinggemma-2-Q8_0.gguf failed after 3 attempts\n\n"
                           "Caused by:\n"
                           "    0: request model artifact\n"
                           "    1: CONNECT tunnel failed, response 502\n");
    expect_three_spaced_connects(proxy);
    EXPECT_TRUE(part_files().empty());
    EXPECT_EQ(read_file(model_dir_ / "embeddinggemma-2-Q8_0.gguf"), old_model);
    EXPECT_EQ(read_file(model_dir_ / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(model_dir_ / "mmproj-embeddinggemma-2-Q8_0.gguf"));
  }
}

// A tunnel to a server whose certificate is issued for the hub's name by an
// authority that OpenSSL's variables point at: the built-in roots still
// refuse it, and no request is ever sent.
TEST_F(SetupCommand, CertificateStoresOfTheMachineAreNotTrusted) {
  const testing::TestCertificates certificates = testing::make_test_certificates({"huggingface.co"});
  LoopbackHub hub(certificates);
  ConnectProxy proxy(hub.tls_port());
  const fs::path ca_dir = dir_ / "ca";
  write_file(ca_dir / "test-ca.pem", certificates.ca_pem);
  ProgramRun run = trovex({"setup", "--model-dir", "models"},
                          {{"HTTPS_PROXY", proxy.url()},
                           {"SSL_CERT_FILE", (ca_dir / "test-ca.pem").string()},
                           {"SSL_CERT_DIR", ca_dir.string()},
                           {"CURL_CA_BUNDLE", (ca_dir / "test-ca.pem").string()},
                           {"HOME", dir_.string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kBanner +
                         "Error: model artifact embeddinggemma-2-Q8_0.gguf failed after 3 attempts\n\n"
                         "Caused by:\n"
                         "    0: request model artifact\n"
                         "    1: SSL certificate problem: unable to get local issuer certificate\n");
  expect_three_spaced_connects(proxy);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(part_files().empty());
  EXPECT_TRUE(fs::is_directory(model_dir_));
}

TEST_F(SetupCommand, PerUserFolderIsAskedForOnlyWithoutModelDir) {
  ConnectProxy proxy;
  const std::map<std::string, std::string> no_home = {{"HTTPS_PROXY", proxy.url()}};
  ProgramRun unavailable = trovex({"setup"}, no_home);
  EXPECT_EQ(unavailable.status, 1);
  EXPECT_EQ(unavailable.out, "");
  EXPECT_EQ(unavailable.err, "Error: platform application data directory is unavailable\n");

  // With --model-dir the missing per-user folder is never noticed: the run
  // gets as far as making the directory (here under a file).
  write_file(dir_ / "file", "x");
  ProgramRun given = trovex({"setup", "--model-dir", "file/models"}, no_home);
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.out, "");
  EXPECT_EQ(given.err, kBanner + "Error: create model cache directory\n\nCaused by:\n    Not a directory (os error 20)\n");
  EXPECT_TRUE(proxy.connects().empty());

  // The default folder follows XDG_DATA_HOME and is created with its parents.
  ProgramRun defaulted = trovex({"setup"}, {{"HTTPS_PROXY", proxy.url()}, {"XDG_DATA_HOME", (dir_ / "data").string()}});
  EXPECT_EQ(defaulted.status, 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "trovex" / "models" / "embeddinggemma2"));
  EXPECT_EQ(proxy.connects().size(), 3u);
}

// The test build of the program, pinned to the small fixture files: a model
// directory that already holds them is ready without any request.
TEST_F(SetupCommand, CachedFilesNeedNoRequest) {
  fs::create_directories(model_dir_);
  for (const auto& entry : fs::directory_iterator(TROVEX_FIXTURE_MODEL_DIR))
    fs::copy_file(entry.path(), model_dir_ / entry.path().filename());
  const auto before = fs::last_write_time(model_dir_ / "embeddinggemma-2-Q8_0.gguf");
  ConnectProxy proxy;
  ProgramRun run = this->run(TROVEX_TEST_PINS_PROGRAM, {"setup", "--model-dir", "models"}, {{"HTTPS_PROXY", proxy.url()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, kBanner);
  EXPECT_EQ(run.out, "Google model ready: models\n");
  EXPECT_TRUE(proxy.connects().empty());
  EXPECT_EQ(fs::last_write_time(model_dir_ / "embeddinggemma-2-Q8_0.gguf"), before);
}

}  // namespace
}  // namespace trovex
