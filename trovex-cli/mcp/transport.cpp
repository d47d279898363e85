#include "trovex-cli/mcp/transport.h"

#include <algorithm>
#include <array>

#include "base/platform/process.h"

namespace trovex::mcp {

namespace {

std::string take_line(std::string& buffer, std::size_t length, std::size_t consumed) {
  std::string line = buffer.substr(0, length);
  buffer.erase(0, consumed);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  return line;
}

}  // namespace

Result<LineStatus> LineReader::next(std::string& line) {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      if (lf > kMaxLineBytes) return LineStatus::kTooLong;
      line = take_line(buffer_, lf, lf + 1);
      scanned_ = 0;
      return LineStatus::kLine;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineBytes) return LineStatus::kTooLong;
    if (end_) {
      if (buffer_.empty()) return LineStatus::kEnd;
      line = take_line(buffer_, buffer_.size(), buffer_.size());
      scanned_ = 0;
      return LineStatus::kLine;
    }
    // Never read further than one byte past the limit of the current line.
    const std::size_t room = std::min(chunk.size(), kMaxLineBytes + 1 - buffer_.size());
    const std::size_t got = TROVEX_TRY(platform::read_some(fd_, chunk.data(), room, nullptr));
    if (got == 0) end_ = true;
    buffer_.append(chunk.data(), got);
  }
}

Status MessageWriter::write_message(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (broken_) return fail("MCP client is gone");
  Status written = platform::write_all(fd_, line, nullptr);
  if (!written) broken_ = true;
  return written;
}

}  // namespace trovex::mcp
