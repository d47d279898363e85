// Our own BMP decoder: the Windows bitmap in its common forms (core and
// info headers up to version 5; 1, 4, 8, 16, 24 and 32 bits per pixel;
// palettes; bit fields; 4- and 8-bit run-length coding). Every offset, size
// and palette index is checked against the file before it is used.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#include "trovex-media/image/decoders.h"

namespace trovex::media {

namespace {

// Turns a BMP file held in memory into RGB or RGBA pixels, top row first. Both entry points at the
// end read the whole source and run parse(), which checks the headers and reduces them to a Bmp of
// offsets, depth, palette and channel masks. read_bmp_header() stops there, while
// create_bmp_decoder() also applies the image limits and hands the bytes and the Bmp to a
// BmpDecoder. Its decode() then takes one of two paths, run-length data or plain rows, and both
// write palette colours through put_index(). The decode paths rely on what parse() and the limit
// check have established, so neither step may be skipped.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;
constexpr std::size_t kFileHeaderSize = 14;

// Reads 1 to 4 bytes, lowest first, by going from the last byte down: 34 12 gives 0x1234. There is
// no bounds check here, so each caller must have proved that offset + bytes lies within `b`.
std::uint32_t le(std::string_view b, std::size_t offset, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[offset + static_cast<std::size_t>(i)]);
  return v;
}

// One colour channel of a 16- or 32-bit pixel. A mask of 0 means the channel is absent and reads
// as 0.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  std::uint8_t extract(std::uint32_t pixel) const {
    if (mask == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Wide channels keep their top eight bits, so a 10-bit 1023 becomes 255. This branch also
    // keeps a 32-bit mask away from the shift below, where 1u << 32 would be undefined.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    // Narrow channels are scaled so that the largest value reaches 255: in 5 bits, 31 gives 255
    // and 16 gives 4080 / 31 = 131.
    return static_cast<std::uint8_t>(v * 255 / ((1u << bits) - 1));
  }
};

// Derives shift and width from a mask: 0x7C00 has 10 trailing zeros, leaving 0x1F, so shift 10 and
// 5 bits. Zero returns early because its 32 trailing zeros would make the shift undefined.
Result<Channel> channel_of(std::uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  c.shift = std::countr_zero(mask);
  const std::uint32_t run = mask >> c.shift;
  // A run of ones plus one shares no bit with the run (0x1F & 0x20 is 0), while a gap leaves one
  // (5 & 6 is 4). For a full 32-bit mask the sum wraps to 0 and passes, as it should.
  if ((run & (run + 1)) != 0) return fail("BMP bit field mask is not contiguous");
  c.bits = std::popcount(run);
  return c;
}

// What the decoder needs from the headers. Offsets count from the start of the file, so they stay
// valid when the byte string is moved.
struct Bmp {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint32_t bpp = 0;
  std::uint32_t compression = kRgb;
  std::size_t data_offset = 0;
  std::size_t palette_offset = 0;
  // Bytes per palette entry: 3 after a 12-byte header, 4 after the others.
  std::size_t palette_entry = 4;
  // 0 above 8 bits per pixel; otherwise at least 1, which decode_rle() needs for its background
  // colour.
  std::uint32_t palette_size = 0;
  Channel red, green, blue, alpha;
  PixelLayout layout = PixelLayout::kRgb;
};

Result<Bmp> parse(std::string_view b) {
  // 18 bytes cover the two fields read next, the data offset at 10 and the header size at 14.
  if (b.size() < kFileHeaderSize + 4 || !b.starts_with("BM")) return fail("BMP header is missing or damaged");
  Bmp bmp;
  bmp.data_offset = le(b, 10, 4);
  const std::uint32_t dib = le(b, 14, 4);
  if (dib != 12 && dib != 40 && dib != 52 && dib != 56 && dib != 108 && dib != 124)
    return failf("BMP header of {} bytes is not supported", dib);
  // Once this holds, the fixed header fields below can be read without further checks: the last
  // one ends at byte 50, and the shortest header of that branch ends at 54.
  if (b.size() - kFileHeaderSize < dib) return fail("BMP header is truncated");
  std::uint32_t planes = 0;
  std::uint32_t colours_used = 0;
  if (dib == 12) {
    bmp.width = le(b, 18, 2);
    bmp.height = le(b, 20, 2);
    planes = le(b, 22, 2);
    bmp.bpp = le(b, 24, 2);
    bmp.palette_entry = 3;
  } else {
    const auto width = static_cast<std::int32_t>(le(b, 18, 4));
    const auto height = static_cast<std::int32_t>(le(b, 22, 4));
    if (width <= 0) return failf("BMP width {} is invalid", width);
    // The most negative height has no positive counterpart.
    if (height == std::numeric_limits<std::int32_t>::min()) return fail("BMP height is invalid");
    bmp.width = static_cast<std::uint32_t>(width);
    // A negative height marks rows stored from the top down; its absolute value is the real
    // height.
    bmp.top_down = height < 0;
    bmp.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    planes = le(b, 26, 2);
    bmp.bpp = le(b, 28, 2);
    bmp.compression = le(b, 30, 4);
    colours_used = le(b, 46, 4);
  }
  if (planes != 1) return fail("BMP plane count is not 1");
  std::size_t after_header = kFileHeaderSize + dib;

  switch (bmp.compression) {
    case kRgb:
      if (bmp.bpp != 1 && bmp.bpp != 4 && bmp.bpp != 8 && bmp.bpp != 16 && bmp.bpp != 24 && bmp.bpp != 32)
        return failf("BMP depth of {} bits is not supported", bmp.bpp);
      break;
    case kRle8:
    case kRle4:
      // Each run-length coding is tied to one depth, so later code can tell 4-bit from 8-bit data
      // by the compression alone.
      if (bmp.bpp != (bmp.compression == kRle8 ? 8u : 4u)) return fail("BMP run-length depth is invalid");
      if (bmp.top_down) return fail("BMP run-length image cannot be top-down");
      break;
    case kBitfields:
    case kAlphaBitfields:
      if (bmp.bpp != 16 && bmp.bpp != 32) return fail("BMP bit fields need 16 or 32 bits per pixel");
      break;
    default: return failf("BMP compression {} is not supported", bmp.compression);
  }

  if (bmp.bpp <= 8) {
    const std::uint32_t most = 1u << bmp.bpp;
    // A count of 0 stands for the full palette, 16 colours at 4 bits. A smaller count is accepted,
    // so a pixel may still name a missing entry; put_index() catches that.
    bmp.palette_size = colours_used == 0 ? most : colours_used;
    if (bmp.palette_size > most) return fail("BMP palette is larger than its depth allows");
  } else if (bmp.compression == kRgb) {
    const bool wide = bmp.bpp == 32;
    // Without bit fields the masks are fixed: 8 bits per channel at 32 bits per pixel, 5 bits each
    // at 16. The remaining bits are ignored and the layout stays RGB. At 24 bits the masks are set
    // but decode_rows() copies bytes instead.
    bmp.red = TROVEX_TRY(channel_of(wide ? 0xFF0000u : 0x7C00u));
    bmp.green = TROVEX_TRY(channel_of(wide ? 0xFF00u : 0x3E0u));
    bmp.blue = TROVEX_TRY(channel_of(wide ? 0xFFu : 0x1Fu));
  } else {
    // Masks inside a version 3+ header, or right after an info header.
    std::size_t masks = 54;
    std::size_t count = bmp.compression == kAlphaBitfields ? 4 : 3;
    if (dib == 40) {
      if (b.size() - after_header < count * 4) return fail("BMP bit field masks are truncated");
      after_header += count * 4;
    } else if (dib >= 56) {
      count = 4;
    }
    // A 52-byte header holds three masks; an alpha mask would follow it.
    if (b.size() < masks + count * 4) return fail("BMP bit field masks are truncated");
    const std::uint32_t limit = bmp.bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    std::uint32_t m[4] = {};
    for (std::size_t i = 0; i < count; ++i) {
      m[i] = le(b, masks + i * 4, 4);
      // A mask bit above a 16-bit pixel could never be set in the data, so such a mask is refused.
      if (m[i] > limit) return fail("BMP bit field mask exceeds the pixel depth");
    }
    bmp.red = TROVEX_TRY(channel_of(m[0]));
    bmp.green = TROVEX_TRY(channel_of(m[1]));
    bmp.blue = TROVEX_TRY(channel_of(m[2]));
    bmp.alpha = TROVEX_TRY(channel_of(m[3]));
    // Only a non-zero alpha mask makes the output four channels wide.
    if (m[3] != 0) bmp.layout = PixelLayout::kRgba;
  }

  bmp.palette_offset = after_header;
  if (bmp.palette_size > 0) {
    // Dividing the remaining bytes by the entry size counts the whole entries present, and the
    // first test keeps the subtraction from wrapping.
    if (bmp.palette_offset > b.size() || (b.size() - bmp.palette_offset) / bmp.palette_entry < bmp.palette_size)
      return fail("BMP palette is truncated");
  }
  // An offset equal to the file size passes and leaves no pixel data; the decode step then reports
  // it as truncated. Both decode paths subtract or cut at this offset and depend on this check.
  if (bmp.data_offset > b.size()) return fail("BMP pixel data offset lies outside the file");
  return bmp;
}

// Shared by both entry points, so a header read alone and a decoder's header agree.
ImageHeader header_of(const Bmp& bmp) {
  ImageHeader header;
  header.format = ImageFormat::kBmp;
  header.width = bmp.width;
  header.height = bmp.height;
  header.layout = bmp.layout;
  header.decoded_bytes = detail::decoded_size(bmp.width, bmp.height, bmp.layout);
  return header;
}

// Owns the file bytes and a view into them. Copying is deleted because a copied view would still
// point into the source object's string.
class BmpDecoder final : public ImageDecoder::Impl {
 public:
  BmpDecoder(std::string bytes, Bmp bmp) : owned_(std::move(bytes)), bytes_(owned_), bmp_(bmp) {}
  BmpDecoder(const BmpDecoder&) = delete;
  BmpDecoder& operator=(const BmpDecoder&) = delete;

  Result<ImageOrientation> orientation() override { return ImageOrientation(); }

  Result<DecodedImage> decode() override {
    DecodedImage image;
    image.width = bmp_.width;
    image.height = bmp_.height;
    image.layout = bmp_.layout;
    // The size comes from `header`, which create_bmp_decoder() must set before decode() is called.
    image.pixels.resize(static_cast<std::size_t>(header.decoded_bytes));
    if (bmp_.compression == kRle8 || bmp_.compression == kRle4) {
      TROVEX_TRY(decode_rle(image));
    } else {
      TROVEX_TRY(decode_rows(image));
    }
    return image;
  }

 private:
  // Writes the palette colour `index` to output pixel `at`.
  Status put_index(DecodedImage& image, std::size_t at, std::uint32_t index) const {
    if (index >= bmp_.palette_size) return failf("BMP palette index {} is out of range", index);
    const std::size_t entry = bmp_.palette_offset + std::size_t{index} * bmp_.palette_entry;
    // Three bytes per pixel is right here because palette images keep the RGB layout. Entries are
    // stored blue, green, red, hence the reversed copy.
    std::uint8_t* out = &image.pixels[at * 3];
    out[0] = static_cast<std::uint8_t>(bytes_[entry + 2]);
    out[1] = static_cast<std::uint8_t>(bytes_[entry + 1]);
    out[2] = static_cast<std::uint8_t>(bytes_[entry]);
    return {};
  }

  // Maps a row as stored to its place in the output. In a bottom-up image of height 3, file row 0
  // lands in row 2.
  std::size_t output_row(std::uint64_t file_row) const {
    return static_cast<std::size_t>(bmp_.top_down ? file_row : bmp_.height - 1 - file_row);
  }

  Status decode_rows(DecodedImage& image) const {
    // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
    // 3 words, 12 bytes.
    const std::uint64_t stride = (std::uint64_t{bmp_.width} * bmp_.bpp + 31) / 32 * 4;
    const std::uint64_t available = bytes_.size() - bmp_.data_offset;
    // Proves that every row, padding included, lies in the file, so the loop reads without checks.
    // The height is not 0 here because the limit check refuses empty images.
    if (stride > available / bmp_.height) return fail("BMP pixel data is truncated");
    const std::uint32_t channels = channel_count(bmp_.layout);
    for (std::uint64_t row = 0; row < bmp_.height; ++row) {
      const std::string_view in = bytes_.substr(bmp_.data_offset + static_cast<std::size_t>(row * stride));
      const std::size_t out_row = output_row(row) * bmp_.width;
      for (std::uint32_t x = 0; x < bmp_.width; ++x) {
        const std::size_t at = out_row + x;
        if (bmp_.bpp <= 8) {
          const std::size_t bit = std::size_t{x} * bmp_.bpp;
          const auto byte = static_cast<std::uint8_t>(in[bit / 8]);
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte
          // 1, shift 8 - 4 - 4 = 0, so the low half.
          const unsigned index = (byte >> (8 - bmp_.bpp - bit % 8)) & ((1u << bmp_.bpp) - 1);
          TROVEX_TRY(put_index(image, at, index));
        } else if (bmp_.bpp == 24) {
          std::uint8_t* out = &image.pixels[at * 3];
          out[0] = static_cast<std::uint8_t>(in[x * 3 + 2]);
          out[1] = static_cast<std::uint8_t>(in[x * 3 + 1]);
          out[2] = static_cast<std::uint8_t>(in[x * 3]);
        } else {
          const int size = bmp_.bpp == 16 ? 2 : 4;
          const std::uint32_t pixel = le(in, std::size_t{x} * static_cast<std::size_t>(size), size);
          std::uint8_t* out = &image.pixels[at * channels];
          out[0] = bmp_.red.extract(pixel);
          out[1] = bmp_.green.extract(pixel);
          out[2] = bmp_.blue.extract(pixel);
          if (channels == 4) out[3] = bmp_.alpha.extract(pixel);
        }
      }
    }
    return {};
  }

  // Run-length data, bottom-up: (count, value) runs and escapes for end of
  // line, end of bitmap, a jump and a literal run. Pixels never written keep
  // palette colour 0; pixels past the right edge are dropped.
  Status decode_rle(DecodedImage& image) const {
    const bool four = bmp_.compression == kRle4;
    // Fills the image with colour 0 first, because jumps and early line ends leave pixels
    // untouched.
    for (std::uint64_t i = 0; i < std::uint64_t{bmp_.width} * bmp_.height; ++i)
      TROVEX_TRY(put_index(image, static_cast<std::size_t>(i), 0));
    std::string_view in = bytes_.substr(bmp_.data_offset);
    std::size_t pos = 0;
    std::uint64_t x = 0, y = 0;
    // Writes one pixel and moves right. x advances even when the pixel is dropped, so later
    // positions on the line stay correct.
    auto put = [&](std::uint32_t index) -> Status {
      if (x < bmp_.width && y < bmp_.height)
        TROVEX_TRY(put_index(image, output_row(y) * bmp_.width + static_cast<std::size_t>(x), index));
      ++x;
      return {};
    };
    // Ends when the last row is passed or at an end-of-bitmap escape. Each read of `in` is
    // preceded by a length check, which keeps pos within the data.
    while (y < bmp_.height) {
      if (in.size() - pos < 2) return fail("BMP run-length data ended early");
      const auto count = static_cast<std::uint8_t>(in[pos]);
      const auto value = static_cast<std::uint8_t>(in[pos + 1]);
      pos += 2;
      if (count > 0) {
        // Only the part left of the right edge is written: two bytes of a
        // long row of such runs must not cost 255 steps each.
        const std::uint64_t visible = x < bmp_.width ? std::min<std::uint64_t>(count, bmp_.width - x) : 0;
        // In 4-bit data the two halves of the value alternate, high first: count 5 with 0x12 gives
        // 1 2 1 2 1.
        for (unsigned i = 0; i < visible; ++i)
          TROVEX_TRY(put(four ? (i % 2 == 0 ? value >> 4 : value & 0xF) : value));
        x += count - visible;
        continue;
      }
      if (value == 0) {
        x = 0;
        ++y;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (in.size() - pos < 2) return fail("BMP run-length data ended early");
        // A jump moves right and on by rows from the current position; x is not reset as it is at
        // the end of a line.
        x += static_cast<std::uint8_t>(in[pos]);
        y += static_cast<std::uint8_t>(in[pos + 1]);
        pos += 2;
      } else {
        // Literal runs are padded to an even byte count: 5 pixels of 4 bits take 3 bytes and
        // occupy 4. The check covers the padding too.
        const std::size_t bytes = four ? (value + 1u) / 2 : value;
        const std::size_t padded = bytes + (bytes % 2);
        if (in.size() - pos < padded) return fail("BMP run-length data ended early");
        for (unsigned i = 0; i < value; ++i) {
          const auto byte = static_cast<std::uint8_t>(in[pos + (four ? i / 2 : i)]);
          TROVEX_TRY(put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0xF) : byte));
        }
        pos += padded;
      }
    }
    return {};
  }

  // Must stay declared before `bytes_`, which is initialised as a view of it.
  std::string owned_;
  std::string_view bytes_;
  Bmp bmp_;
};

}  // namespace

namespace detail {

Result<ImageHeader> read_bmp_header(const ImageSource& source) {
  const std::string bytes = TROVEX_TRY(source.read_all());
  const Bmp bmp = TROVEX_TRY(parse(bytes));
  return header_of(bmp);
}

Result<std::unique_ptr<ImageDecoder::Impl>> create_bmp_decoder(const ImageSource& source, const ImageLimits& limits) {
  std::string bytes = TROVEX_TRY(source.read_all());
  const Bmp bmp = TROVEX_TRY(parse(bytes));
  ImageHeader header = header_of(bmp);
  // Runs before any pixel buffer is allocated, so a small file that claims huge dimensions is
  // refused cheaply.
  TROVEX_TRY(check_image_limits(header.width, header.height, header.layout, limits));
  auto decoder = std::make_unique<BmpDecoder>(std::move(bytes), bmp);
  decoder->header = header;
  return std::unique_ptr<ImageDecoder::Impl>(std::move(decoder));
}

}  // namespace detail
}  // namespace trovex::media
