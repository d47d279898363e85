// Temporary folder trees for the reconciliation tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trovex::testing {

// Owns one uniquely named directory from construction to destruction and deletes it with
// everything inside. Copying is disabled because two owners would delete the same directory.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovex-reconcile-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the buffer must be writable and holds
    // the real name afterwards.
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    // Canonical, as the command line passes the root.
    root_ = std::filesystem::canonical(pattern);
  }
  ~TempTree() {
    // The error-code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // An absolute argument would replace root_ rather than extend it.
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    const auto target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    // The stream closes when the function returns, so the bytes are written out before the caller
    // uses the path.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
  }

 private:
  std::filesystem::path root_;
};

// Sets a file's last-write time, in seconds and nanoseconds since the epoch.
inline void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec = 0) {
  // Entry 0 is the access time and entry 1 the modification time.
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline struct timespec mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

inline void set_mtime(const std::filesystem::path& path, const struct timespec& time) {
  set_mtime(path, time.tv_sec, time.tv_nsec);
}

inline std::string lines(std::size_t count, std::string_view ending = "\n") {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) {
    out += "line ";
    out += std::to_string(i);
    out += ending;
  }
  return out;
}

}  // namespace trovex::testing
