// The MCP standard-input/output transport: newline-delimited messages read
// with a blocking reader (standard input may be a regular file), and one
// locked writer through which every message reaches standard output whole.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trovex::mcp {

// No input line may be longer; a longer one ends serving like an
// undecodable line, before it is buffered whole.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

enum class LineStatus { kLine, kEnd, kTooLong };

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its LF, a trailing CR and a leading byte-order
  // mark; kEnd at the end of input (a last line without LF is still a line),
  // kTooLong when a line exceeds kMaxLineBytes. A read failure is an error.
  Result<LineStatus> next(std::string& line);

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
  bool end_ = false;
};

// Writes whole messages, one per line, from any thread. After one failed
// write (the client is gone) every later write fails at once.
class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}

  Status write_message(std::string_view message);

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace trovex::mcp
