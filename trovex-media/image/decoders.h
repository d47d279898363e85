// The per-format decoders behind ImageDecoder; internal to the image library.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "trovex-media/image/image_decoder.h"

namespace trovex::media {

class ImageDecoder::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<ImageOrientation> orientation() = 0;
  virtual Result<DecodedImage> decode() = 0;
  ImageHeader header;
};

namespace detail {

// Refuses a side over its limit, an empty image, and a decoded size (plus
// `working_bytes` of decoder memory) over the allocation limit.
Status check_image_limits(std::uint32_t width, std::uint32_t height, PixelLayout layout, const ImageLimits& limits,
                          std::uint64_t working_bytes = 0);

// w * h * channels, without overflow for sides below 2^32.
std::uint64_t decoded_size(std::uint32_t width, std::uint32_t height, PixelLayout layout);

Result<ImageHeader> read_jpeg_header(const ImageSource& source);
Result<ImageHeader> read_png_header(const ImageSource& source);
Result<ImageHeader> read_webp_header(const ImageSource& source);
Result<ImageHeader> read_bmp_header(const ImageSource& source);

Result<std::unique_ptr<ImageDecoder::Impl>> create_jpeg_decoder(const ImageSource& source, const ImageLimits& limits);
Result<std::unique_ptr<ImageDecoder::Impl>> create_png_decoder(const ImageSource& source, const ImageLimits& limits);
Result<std::unique_ptr<ImageDecoder::Impl>> create_webp_decoder(const ImageSource& source, const ImageLimits& limits);
Result<std::unique_ptr<ImageDecoder::Impl>> create_bmp_decoder(const ImageSource& source, const ImageLimits& limits);

}  // namespace detail
}  // namespace trovex::media
