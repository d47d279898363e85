// The image decoders (JPEG, PNG, WebP, our BMP and EXIF readers) on bytes in
// memory. Beyond not crashing or printing, a decoded image must fill exactly
// its sides times its channels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trovex-media/image/image_decoder.h"

namespace {

using namespace trovex::media;

void check_pixels(const DecodedImage& image, const ImageLimits& limits) {
  if (image.width == 0 || image.height == 0 || image.width > limits.max_width || image.height > limits.max_height)
    std::abort();
  if (image.pixels.size() != std::size_t{image.width} * image.height * channel_count(image.layout)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)read_exif_orientation(bytes);
  // Bytes that match no signature go to our own BMP decoder.
  auto source = ImageSource::from_bytes(bytes, "bmp");
  if (!source) return 0;
  (void)read_image_header(*source);
  const ImageLimits limits{4'096, 4'096, 64 << 20};
  if (auto decoder = ImageDecoder::create(*source, limits)) {
    const ImageHeader header = decoder->header();
    if (header.decoded_bytes > limits.max_alloc_bytes) std::abort();
    (void)decoder->orientation();
    if (auto image = decoder->decode()) check_pixels(*image, limits);
  }
  if (source->format() == ImageFormat::kJpeg) {
    if (auto scaled = ScaledJpegDecoder::open(*source, 64 << 20)) {
      const auto& info = scaled->info();
      if (info.width <= 4'096 && info.height <= 4'096 && scaled->set_target(info.width / 5 + 1, info.height / 5 + 1)) {
        if (auto image = scaled->decode()) check_pixels(*image, limits);
      }
    }
  }
  return 0;
}
