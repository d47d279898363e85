/*
 * Checks the file opening and random byte helpers against the real system. The fixture builds a
 * temporary directory with a file, a link, a directory and a FIFO, and a table maps each path and
 * link mode to success or an errno value. The random test compares two separate fills.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/platform/fs.h"
#include "base/platform/random.h"

namespace trovex::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from SetUp, and TearDown removes it with its contents;
// remove_all deletes links themselves and not their targets.
class OpenRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/trovex-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    std::ofstream(dir_ / "file") << "hello";
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_directory(dir_ / "dir");
    // With no writer on this FIFO, a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenRegularFile, AdmitsOnlyRegularFilesAndFollowsLinksOnlyWhenAsked) {
  struct Case {
    fs::path path;
    FollowLinks follow;
    int error;  // 0: opened
  } cases[] = {
      {"file", FollowLinks::kNo, 0},
      {"file", FollowLinks::kYes, 0},
      {"link", FollowLinks::kYes, 0},
      {"link", FollowLinks::kNo, ELOOP},
      {"dir", FollowLinks::kYes, EISDIR},
      {"fifo", FollowLinks::kNo, EINVAL},  // opened without blocking, then refused
      {"/dev/null", FollowLinks::kYes, EINVAL},
      {"missing", FollowLinks::kNo, ENOENT},
      {"file/below", FollowLinks::kNo, ENOTDIR},
  };
  for (const auto& c : cases) {
    // Joining with an absolute path replaces the left side, so the /dev/null case opens the real
    // device and not something below dir_.
    auto opened = open_regular_file(dir_ / c.path, c.follow);
    if (c.error != 0) {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_TRUE(opened.error().is_io()) << c.path;
      EXPECT_EQ(opened.error().io_code(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(opened) << c.path << ": " << opened.error().to_string();
    // Five is the length of "hello", so for the link the status must describe the target file.
    EXPECT_EQ(opened->status.st_size, 5);
    EXPECT_TRUE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);
    char buffer[8];
    EXPECT_EQ(::read(opened->fd.get(), buffer, sizeof buffer), 5);
  }
}

TEST(Random, FillsEveryByteAndDoesNotRepeat) {
  std::array<std::byte, 64> first{}, second{};
  ASSERT_TRUE(fill_random(first));
  ASSERT_TRUE(fill_random(second));
  EXPECT_NE(first, second);
  // A buffer left untouched would still be all zeros and fail here.
  EXPECT_NE(first, (std::array<std::byte, 64>{}));
  // An empty buffer counts as success.
  EXPECT_TRUE(fill_random({}));
}

}  // namespace
}  // namespace trovex::platform
