// SHA-256 (FIPS 180-4) on OpenSSL, rendered as 64 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace trovex {

std::string sha256_hex(std::string_view bytes);

// Incremental form for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string to_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace trovex
