// Whole writes to the standard streams.
#pragma once

#include <string_view>

#include "base/error.h"

namespace trovex {

// Writes all of `text` to standard output; a failed write is an I/O error.
Status write_stdout(std::string_view text);
// Writes all of `text` to standard error; failures are ignored (nowhere left
// to report them).
void write_stderr(std::string_view text);

}  // namespace trovex
