// Starting a built program from a test and collecting what it did: its exit
// status and what it wrote on each stream. Shared by the tests that drive the
// `trovex` program as a user would.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace trovex::testing {

struct ProgramRun {
  int status = -1;  // the exit status; 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct ProgramStart {
  std::filesystem::path input = "/dev/null";  // standard input
  // A file standing in for standard output (such as /dev/full); none: it is
  // collected.
  std::optional<std::filesystem::path> stdout_to = std::nullopt;
  // Exactly this environment; none: this process's own.
  std::optional<std::map<std::string, std::string>> environment = std::nullopt;
};

// Starts `program` with `args` in `dir`, its output going to files there.
// -1 (with a test failure) when it cannot be started.
inline pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& dir, const ProgramStart& how = {}) {
  const std::filesystem::path out = how.stdout_to.value_or(dir / ".stdout"), err = dir / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, how.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (how.environment) {
    for (const auto& [name, value] : *how.environment) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                             how.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return -1;
  }
  return pid;
}

// Waits for a program started in `dir` and collects what it wrote there;
// standard output only when it was collected.
inline ProgramRun finish_program(pid_t pid, const std::filesystem::path& dir, bool collect_stdout = true) {
  ProgramRun run;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
  if (collect_stdout) run.out = read_file(out);
  run.err = read_file(err);
  std::error_code ec;
  std::filesystem::remove(out, ec);
  std::filesystem::remove(err, ec);
  return run;
}

inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& dir, const ProgramStart& how = {}) {
  return finish_program(start_program(program, args, dir, how), dir, !how.stdout_to.has_value());
}

}  // namespace trovex::testing
