// The EXIF orientation reader: one entry of IFD0 in a TIFF-structured block.
#include <cstdint>
#include <string_view>

#include "trovex-media/image/image_decoder.h"

namespace trovex::media {

namespace {

// Finds the orientation in an EXIF block by reading the byte order, following the offset to the
// first directory and scanning its 12-byte entries. TiffReader carries the block and its byte
// order, which must be set before the first number is read. A block without the entry yields a
// default ImageOrientation, while a malformed block or entry is an error.
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

struct TiffReader {
  std::string_view data;
  bool big_endian = false;

  // Returns false and leaves `out` untouched when the two bytes are not all inside the block.
  // Testing the offset first keeps the subtraction from wrapping.
  bool u16(std::size_t offset, std::uint16_t& out) const {
    if (offset > data.size() || data.size() - offset < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(data[offset]);
    const auto b1 = static_cast<std::uint8_t>(data[offset + 1]);
    out = big_endian ? static_cast<std::uint16_t>(b0 << 8 | b1) : static_cast<std::uint16_t>(b1 << 8 | b0);
    return true;
  }
  bool u32(std::size_t offset, std::uint32_t& out) const {
    std::uint16_t a = 0, b = 0;
    if (!u16(offset, a) || !u16(offset + 2, b)) return false;
    // The first half read is the high one only in big-endian data: 00 00 00 08 and, little-endian,
    // 08 00 00 00 both give 8.
    out = big_endian ? (std::uint32_t{a} << 16 | b) : (std::uint32_t{b} << 16 | a);
    return true;
  }
};

}  // namespace

Result<ImageOrientation> read_exif_orientation(std::string_view exif) {
  // Offsets count from the TIFF header, so an optional prefix must go first. The explicit lengths
  // are needed because the literals contain zero bytes.
  if (exif.starts_with(std::string_view("Exif\0\0", 6))) exif.remove_prefix(6);
  TiffReader tiff{exif};
  if (exif.starts_with(std::string_view("II*\0", 4))) {
    tiff.big_endian = false;
  } else if (exif.starts_with(std::string_view("MM\0*", 4))) {
    tiff.big_endian = true;
  } else {
    return fail("EXIF data has no TIFF header");
  }
  std::uint32_t ifd = 0;
  std::uint16_t count = 0;
  if (!tiff.u32(4, ifd) || !tiff.u16(ifd, count)) return fail("EXIF directory lies outside the EXIF data");
  const std::size_t entries = std::size_t{ifd} + 2;
  // Reading the count proved that `entries` lies within the block.
  if (exif.size() - entries < std::size_t{count} * 12)
    return fail("EXIF directory entries lie outside the EXIF data");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = entries + i * 12;
    std::uint16_t tag = 0, type = 0, value = 0;
    std::uint32_t values = 0;
    // Results of these reads can be ignored: the check above covers all 12 bytes of each entry.
    tiff.u16(entry, tag);
    // The first orientation entry decides; if it is malformed the search does not go on.
    if (tag != kOrientationTag) continue;
    tiff.u16(entry + 2, type);
    tiff.u32(entry + 4, values);
    if (type != kTypeShort || values != 1) return fail("EXIF orientation entry is not one SHORT value");
    tiff.u16(entry + 8, value);  // a single SHORT sits in the entry itself
    if (value < 1 || value > 8) return fail("EXIF orientation value is out of range");
    return ImageOrientation(value);
  }
  return ImageOrientation();
}

}  // namespace trovex::media
