/*
 * Builds and queries an error as a vector of layers, outermost message first. Each constructor
 * starts the chain with one layer, so `front()` is valid on a new error. `context()` puts more
 * layers in front, and the lookups scan from the front, so the outermost match wins.
 */
#include "base/error.h"

#include <cstring>

namespace trovex {

Error::Error(std::string message) {
  chain_.push_back(ErrorLayer{ErrorKind::kMessage, 0, std::move(message)});
}

Error::Error(ErrorLayer layer) { chain_.push_back(std::move(layer)); }

Error Error::io(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the message pointer, which may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return Error(ErrorLayer{ErrorKind::kIo, errno_value,
                          fmt::format("{} (os error {})", text, errno_value)});
}

Error Error::sqlite(int extended_code, std::string message) {
  return Error(ErrorLayer{ErrorKind::kSqlite, extended_code, std::move(message)});
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), ErrorLayer{ErrorKind::kMessage, 0, std::move(message)});
  return *this;
}

Error&& Error::context(std::string message) && {
  // A named rvalue reference is an lvalue, so this picks the `&` overload and does not recurse.
  context(std::move(message));
  return std::move(*this);
}

bool Error::has_kind(ErrorKind kind) const {
  for (const auto& layer : chain_)
    if (layer.kind == kind) return true;
  return false;
}

int Error::io_code() const {
  for (const auto& layer : chain_)
    if (layer.kind == ErrorKind::kIo) return layer.code;
  return 0;
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& layer : chain_) {
    // An empty top message gets no separator after it.
    if (!out.empty()) out += ": ";
    out += layer.message;
  }
  return out;
}

}  // namespace trovex
