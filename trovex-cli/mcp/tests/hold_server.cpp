// `trovex mcp` with one test seam: while the file named by --hold exists,
// every admitted tool body waits before it starts, so that tests can overlap
// calls or leave one in flight without racing the clock.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "trovex-cli/error_report.h"
#include "trovex-cli/mcp/server.h"
#include "base/platform/fs.h"

int main(int argc, char** argv) {
  trovex::platform::ignore_sigpipe();
  trovex::mcp::ServeOptions options;
  std::filesystem::path hold;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--db") options.db = argv[i + 1];
    if (flag == "--hold") hold = argv[i + 1];
  }
  trovex::mcp::ServeHooks hooks;
  if (!hold.empty()) {
    hooks.before_body = [hold] {
      std::error_code ec;
      while (std::filesystem::exists(hold, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
  }
  const trovex::Status served = trovex::mcp::serve(options, hooks);
  if (served) return 0;
  const std::string report = trovex::format_error_report(served.error());
  (void)::write(STDERR_FILENO, report.data(), report.size());
  return 1;
}
