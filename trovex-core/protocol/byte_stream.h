// The byte streams that protocol frames are read from and written to: a pipe
// end in both programs, an in-memory buffer in tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trovex::protocol {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; 0 means the end of the stream.
  virtual Result<std::size_t> read_some(char* data, std::size_t size) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or fails.
  virtual Status write_all(std::string_view bytes) = 0;
};

// Reads exactly `size` bytes, continuing short reads; the end of the stream
// first is an error ("unexpected end of stream").
Status read_exact(ByteSource& source, char* data, std::size_t size);

// A file descriptor the stream does not own. Interrupted calls are repeated.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status write_all(std::string_view bytes) override;

 private:
  int fd_;
};

// Yields `prefix` first, then continues with `rest`.
class PrefixedSource final : public ByteSource {
 public:
  PrefixedSource(std::string prefix, ByteSource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override;

 private:
  std::string prefix_;
  std::size_t used_ = 0;
  ByteSource& rest_;
};

// In-memory streams.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

class StringSink final : public ByteSink {
 public:
  Status write_all(std::string_view bytes) override {
    bytes_.append(bytes);
    return {};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace trovex::protocol
