// An image file turned into what the worker embeds: bounded decoding (a
// large JPEG through the scaled inverse DCT, never at full size), the EXIF
// orientation, a target size from the token budget, 8-bit RGB and a
// Catmull-Rom resize.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "trovex-media/image/image_decoder.h"

namespace trovex {

inline constexpr std::uint32_t kMinImageTokenBudget = 70;
inline constexpr std::uint32_t kMaxImageTokenBudget = 1'120;
inline constexpr std::uint64_t kMaxImageFileBytes = 67'108'864;   // 64 MiB
inline constexpr std::uint64_t kMaxImagePixels = 67'108'864;      // decoder budget, 2^26
inline constexpr std::uint64_t kMaxImageDecodeBytes = 268'435'456;  // 256 MiB
// Above this many pixels only a JPEG is decoded, and only scaled.
inline constexpr std::uint64_t kFullDecodePixels = 16'777'216;  // 2^24
// Each token covers one 48 x 48 pixel patch.
inline constexpr std::uint32_t kImagePatchSide = 48;

// The size an image is sent at: the aspect ratio kept, both sides multiples
// of 48, at most budget x 2304 pixels. It depends only on the aspect ratio
// and the budget, so small images are enlarged.
Result<std::pair<std::uint32_t, std::uint32_t>> image_target_size(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t token_budget);

// The image with its EXIF orientation (1 to 8) applied.
media::DecodedImage apply_orientation(media::DecodedImage image, std::uint16_t orientation);

// Grey copied to all three channels, alpha dropped (never blended).
media::DecodedImage to_rgb(media::DecodedImage image);

// A separable Catmull-Rom resize of an RGB image to exactly the target;
// when shrinking, the kernel's support widens by the reduction factor.
media::DecodedImage resize_catmull_rom(const media::DecodedImage& rgb, std::uint32_t width, std::uint32_t height);

struct PreparedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows top to bottom, no padding
};

// Every check and step up to the pixels of the request, in their order;
// `token_budget` must lie in 70..=1120.
Result<PreparedImage> prepare_image(const std::filesystem::path& path, std::uint32_t token_budget);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace trovex
