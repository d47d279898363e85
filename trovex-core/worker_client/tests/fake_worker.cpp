// A stand-in for the extraction worker whose behaviour the tests choose
// through environment variables (the worker is started without arguments).
// Built without sanitizers so that it starts under the 512 MiB address-space
// limit, and without the project's libraries.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* env(const char* name) { return std::getenv(name); }

long env_number(const char* name, long fallback) {
  const char* value = env(name);
  return value != nullptr ? std::atol(value) : fallback;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Written to a temporary name first, so a reader never sees half a number.
void write_pid_file(const char* path, pid_t pid) {
  const std::string temporary = std::string(path) + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "%d\n", static_cast<int>(pid));
  std::fclose(file);
  std::rename(temporary.c_str(), path);
}

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

}  // namespace

int main() {
  if (const char* path = env("FAKE_WORKER_PID_FILE")) write_pid_file(path, getpid());

  if (const char* path = env("FAKE_WORKER_ESCAPE_PID_FILE")) {
    // A grandchild that leaves the process group and keeps the output pipes.
    const pid_t escaped = fork();
    if (escaped == 0) {
      setsid();
      write_pid_file(path, getpid());
      wait_forever();
    }
  }

  if (env("FAKE_WORKER_READ") != nullptr) {
    char buffer[65536];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
  }

  if (const long bytes = env_number("FAKE_WORKER_ALLOCATE", 0); bytes > 0) {
    void* block = std::malloc(static_cast<size_t>(bytes));
    if (block == nullptr) {
      const char line[] = "out of memory\n";
      write_all(2, line, sizeof line - 1);
      return 1;
    }
    std::memset(block, 1, static_cast<size_t>(bytes));
  }

  const long error_bytes = env_number("FAKE_WORKER_STDERR_BYTES", 0);
  if (error_bytes != 0) {
    const std::string chunk(4096, 'e');
    for (long left = error_bytes; left != 0;) {
      const size_t n = left < 0 ? chunk.size() : std::min<size_t>(chunk.size(), static_cast<size_t>(left));
      if (!write_all(2, chunk.data(), n)) break;
      if (left > 0) left -= static_cast<long>(n);
    }
  }

  if (const char* path = env("FAKE_WORKER_STDOUT")) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 2;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
      if (!write_all(1, buffer, static_cast<size_t>(n))) return 2;
    close(fd);
  }

  if (env("FAKE_WORKER_HANG") != nullptr) wait_forever();
  return static_cast<int>(env_number("FAKE_WORKER_EXIT", 0));
}
