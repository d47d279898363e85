// Small images built in memory for the decoder and image-check tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovex::media::testing {

// A TIFF-structured EXIF block whose IFD0 holds one orientation entry.
std::string exif_block(std::uint16_t orientation, bool big_endian = false);

// A baseline JPEG of a gradient; `exif` (without the "Exif\0\0" prefix) goes
// into an APP1 marker when given.
std::string make_jpeg(std::uint32_t width, std::uint32_t height, bool grey = false, std::string_view exif = {});

// A PNG: 1 to 4 channels of 8 bits, or a 4-colour palette when `palette`.
std::string make_png(std::uint32_t width, std::uint32_t height, int channels, bool interlaced = false,
                     bool palette = false, std::string_view exif = {});
// A grey PNG carrying `text` in a compressed text chunk before its pixels.
std::string make_png_with_text(std::uint32_t width, std::uint32_t height, const std::string& text);
// The signature and an IHDR chunk only: the sides without any pixel data.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

std::string make_webp(std::uint32_t width, std::uint32_t height, bool alpha);
// An animated WebP of two frames; the first covers the top-left quarter of
// the canvas and is opaque red.
std::string make_animated_webp(std::uint32_t width, std::uint32_t height);
// A still WebP with an EXIF chunk.
std::string make_webp_with_exif(std::uint32_t width, std::uint32_t height, std::string_view exif);

// An uncompressed 24-bit bottom-up BMP of a gradient.
std::string make_bmp24(std::uint32_t width, std::uint32_t height);
// An 8-bit palette BMP (info header) with the given palette size and pixel
// indexes, rows padded; `height` negative for top-down.
std::string make_bmp8(std::int32_t width, std::int32_t height, std::uint32_t palette_size, std::string_view indexes,
                      std::uint32_t compression = 0);

void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value);

}  // namespace trovex::media::testing
