// The fixed bounds of the extraction worker protocol. Every byte count is
// bytes of UTF-8 or raw data, never characters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovex::protocol {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxHeaderFrameBytes = 1'024;
inline constexpr std::uint64_t kMaxInputBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kSha256HexLength = 64;
inline constexpr std::size_t kMaxResponseFrameBytes = 13'631'488;  // 13 MiB
inline constexpr std::size_t kMaxPassages = 10'000;
inline constexpr std::size_t kMaxPassageTextBytes = 2'097'152;  // 2 MiB
inline constexpr std::uint32_t kMaxPdfPage = 1'000;
inline constexpr std::uint32_t kMaxDocxParagraph = 10'000;
inline constexpr std::size_t kMaxRejectionReasonBytes = 2'048;
// Levels of arrays and objects, the record's own object being the first.
inline constexpr std::size_t kMaxJsonDepth = 127;
// Serialisation buffers start with room for this many bytes.
inline constexpr std::size_t kInitialJsonCapacity = 128;

}  // namespace trovex::protocol
