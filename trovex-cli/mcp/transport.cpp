/*
 * Splits a byte stream into bounded lines and writes messages back as single lines. LineReader
 * keeps unread bytes in buffer_ between calls, while MessageWriter serialises threads with its
 * mutex.
 */
#include "trovex-cli/mcp/transport.h"

#include <algorithm>
#include <array>

#include "base/platform/process.h"

namespace trovex::mcp {

namespace {

std::string clean_line(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

}  // namespace

Result<LineStatus> LineReader::next(std::string& line) {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    const std::size_t lf = pending.find('\n', scanned_);
    if (lf != std::string_view::npos) {
      if (lf > kMaxLineBytes) return LineStatus::kTooLong;
      line = clean_line(pending.substr(0, lf));
      start_ += lf + 1;
      scanned_ = 0;
      return LineStatus::kLine;
    }
    // The next search resumes here, so a long line arriving in many reads is not scanned from its
    // start again.
    scanned_ = pending.size();
    if (pending.size() > kMaxLineBytes) return LineStatus::kTooLong;
    if (end_) {
      if (pending.empty()) return LineStatus::kEnd;
      line = clean_line(pending);
      start_ = buffer_.size();
      scanned_ = 0;
      return LineStatus::kLine;
    }
    // Lines already taken are dropped once per read, not once per line.
    buffer_.erase(0, start_);
    start_ = 0;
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
  // A failed write may have left part of a line behind; stopping here keeps later messages from
  // being joined to it.
  if (!written) broken_ = true;
  return written;
}

}  // namespace trovex::mcp
