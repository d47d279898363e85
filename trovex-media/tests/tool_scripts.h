// Small shell scripts standing in for ffprobe and ffmpeg, and checks that a
// run left nothing behind.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/tests/process_testing.h"
#include "trovex-media/tests/temp_dir.h"

namespace trovex::media::testing {

using trovex::testing::process_alive;

inline std::filesystem::path write_script(const TempDir& dir, std::string_view name, std::string_view body) {
  const auto path = dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// No child of this process is left, running or unreaped.
inline void expect_no_children() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace trovex::media::testing
