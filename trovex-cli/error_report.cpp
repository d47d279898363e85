/*
 * Renders an error and its causes as text, keeping the later lines of a multi-line cause aligned
 * under its first.
 */
#include "trovex-cli/error_report.h"

#include <fmt/format.h>

namespace trovex {

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  const auto causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = causes.size() > 1;
    // Seven spaces match the width of "    0: ", the numbered prefix; four match the plain indent.
    const std::string continuation = numbered ? "\n       " : "\n    ";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += '\n';
      out += numbered ? fmt::format("{:>5}: ", i) : std::string("    ");
      for (const char c : causes[i].message) {
        if (c == '\n')
          out += continuation;
        else
          out += c;
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace trovex
