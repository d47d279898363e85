// The error report that ends a failed command on standard error.
#pragma once

#include <string>

#include "base/error.h"

namespace trovex {

// "Error: " and the top message; with causes, a blank line, "Caused by:" and
// one cause per line (numbered from 0 when there are two or more); a final
// line break.
std::string format_error_report(const Error& error);

}  // namespace trovex
