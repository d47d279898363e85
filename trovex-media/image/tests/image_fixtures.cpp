/*
 * Builds the test images as byte strings in memory. JPEG, PNG and still WebP data come from
 * libjpeg, libpng and libwebp, while BMP files, EXIF blocks, the bare PNG header and the extended
 * WebP containers are written field by field with small little-endian and big-endian helpers. Most
 * pictures share one computed gradient, so a test can work out the expected value of a sample from
 * its position. Sizes and offsets are fixed on purpose: tests patch single fields by their
 * position to create damaged variants.
 */
#include "trovex-media/image/tests/image_fixtures.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace trovex::media::testing {

namespace {

// Appends the low `bytes` bytes, least significant first: 0x0112 in two bytes gives 12 01. At most
// 4, since a larger count would shift by the full width of the value.
void append_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}
// Most significant byte first, as PNG and "MM" EXIF blocks need: 0x0112 gives 01 12.
void append_be(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// Sample c of (x, y) is 7x + 3y + 50c, kept to one byte: channel 1 of (2,1) is 14 + 3 + 50 = 67,
// and channel 0 of (40,0) is 280, stored as 24. The decoder tests repeat this formula, so both
// have to change together.
std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height, int channels) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * static_cast<std::size_t>(channels));
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[(std::size_t{y} * width + x) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>((x * 7 + y * 3 + static_cast<std::uint32_t>(c) * 50) & 0xFF);
  return pixels;
}

// Writes one RIFF chunk. An odd payload gets a fill byte that the size field does not count: 5
// bytes are recorded as 5 but take up 6, which keeps the next chunk on an even offset.
void chunk(std::string& out, std::string_view type, std::string_view payload) {
  out += type;
  append_le(out, static_cast<std::uint32_t>(payload.size()), 4);
  out += payload;
  if (payload.size() % 2 != 0) out.push_back('\0');
}

}  // namespace

// Overwrites four bytes in place and does not grow the string, so offset + 3 must lie inside it.
// Neighbouring fields narrower than four bytes are overwritten as well.
void put_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// The result is 38 bytes: 8 of header, 2 of entry count, two entries of 12 and 4 for the next
// directory. The orientation is written as given, so 0 or 9 makes a block that is well formed but
// has an invalid value.
std::string exif_block(std::uint16_t orientation, bool big_endian) {
  std::string out;
  auto put = [&](std::uint32_t v, int n) { big_endian ? append_be(out, v, n) : append_le(out, v, n); };
  // The lengths are explicit because the marks contain a NUL, at which a C string would end.
  out += big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  put(8, 4);        // IFD0 right after the header
  put(2, 2);        // two entries
  put(0x010F, 2);   // Make, ASCII, 4 bytes inline
  put(2, 2);
  put(4, 4);
  // Four bytes just fit the entry's value field, so the text stands there directly and not behind
  // an offset.
  out += std::string("ACM\0", 4);
  put(0x0112, 2);   // Orientation, SHORT, one value
  put(3, 2);
  put(1, 4);
  // A SHORT fills the first two bytes of the four-byte value field in either byte order, hence the
  // zero fill after it.
  put(orientation, 2);
  put(0, 2);
  put(0, 4);        // no next IFD
  return out;
}

// Rows go through libjpeg's memory destination. The JPEG is lossy, so tests can rely on its size
// and layout but not on exact samples.
std::string make_jpeg(std::uint32_t width, std::uint32_t height, bool grey, std::string_view exif) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 libjpeg allocates the output itself and enlarges it as needed;
  // it then belongs to this function, which frees it below.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // Derives its settings from in_color_space, so that must be set first. The quality has to
  // follow, since the defaults would replace it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Markers can be written only between the start of compression and the first scanline.
  if (!exif.empty()) {
    std::string app1 = std::string("Exif\0\0", 6) + std::string(exif);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  const auto pixels = gradient(width, height, cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // next_scanline moves on with each written row and so serves as the loop counter. The cast is
    // needed because libjpeg's row type is not const.
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[std::size_t{cinfo.next_scanline} * width *
                                                static_cast<std::size_t>(cinfo.input_components)]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Flushes the last data and settles buffer and size, which must not be read before. Destroying
  // the compressor leaves the buffer alone.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

namespace {
// libpng hands over its output in pieces, and the I/O pointer is the string registered with
// png_set_write_fn.
void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// Given on purpose although a string needs no flushing: with a null function libpng falls back to
// its stdio flush, which would treat the string as a FILE.
void png_flush_nothing(png_structp) {}
}  // namespace

// `channels` must be 1 to 4, as it indexes the table of colour types. With `palette` it is
// ignored, and one index per pixel is written.
std::string make_png(std::uint32_t width, std::uint32_t height, int channels, bool interlaced, bool palette,
                     std::string_view exif) {
  std::string out;
  const int samples = palette ? 1 : channels;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, where they become an exception. It has to
  // stand before the calls that may fail.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(png, &out, png_write_to_string, png_flush_nothing);
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA};
  const int type = palette ? PNG_COLOR_TYPE_PALETTE : types[channels];
  png_set_IHDR(png, info, width, height, 8, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette) {
    png_color colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    png_set_PLTE(png, info, colours, 4);
  }
  // Set before png_write_info, which writes the chunks that precede the pixels.
  if (!exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(exif.data())));
  png_write_info(png, info);
  auto pixels = gradient(width, height, samples);
  // The palette has four colours, so each gradient value is cut to an index of 0 to 3: 7 becomes
  // 3, 14 becomes 2.
  if (palette)
    for (auto& p : pixels) p &= 3;
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = &pixels[std::size_t{y} * width * static_cast<std::size_t>(samples)];
  // Takes the whole image at once, which lets libpng run the seven interlace passes itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Differs from make_png by the zTXt chunk, whose deflate compression shrinks a long repetitive
// text to a small fraction of its size.
std::string make_png_with_text(std::uint32_t width, std::uint32_t height, const std::string& text) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(png, &out, png_write_to_string, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text entry{};
  entry.compression = PNG_TEXT_COMPRESSION_zTXt;
  entry.key = const_cast<char*>("Comment");
  entry.text = const_cast<char*>(text.c_str());
  entry.text_length = text.size();
  png_set_text(png, info, &entry, 1);
  // The text must be attached by now for its chunk to come before the pixels, where a decoder
  // meets it while reading the header.
  png_write_info(png, info);
  auto pixels = gradient(width, height, 1);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = &pixels[std::size_t{y} * width];
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Gives 33 bytes: signature 8, length 4, type 4, payload 13 and checksum 4. The payload is two
// sides of 4 bytes and five single bytes: depth 8, colour type 2 (RGB), then compression, filter
// and interlace 0.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  append_be(out, 13, 4);
  out += "IHDR";
  append_be(out, width, 4);
  append_be(out, height, 4);
  out += std::string("\x08\x02\x00\x00\x00", 5);
  append_be(out, 0, 4);  // CRC, not checked by the header read
  return out;
}

// With alpha the encoding is lossless RGBA, without it lossy RGB at quality 80. The gradient's
// fourth channel is not uniformly 255, so transparency is really present in the file.
std::string make_webp(std::uint32_t width, std::uint32_t height, bool alpha) {
  const auto pixels = gradient(width, height, alpha ? 4 : 3);
  std::uint8_t* data = nullptr;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &data)
                                 : WebPEncodeRGB(pixels.data(), w, h, w * 3, 80, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

namespace {
// The chunks of a simple WebP file, after "RIFF", the size and "WEBP".
std::string bitstream_chunks(const std::string& webp) { return webp.substr(12); }

// The size field counts "WEBP" and the body, but not the 8 bytes of "RIFF" and the size itself,
// hence + 4.
std::string riff(std::string_view body) {
  std::string out = "RIFF";
  append_le(out, static_cast<std::uint32_t>(body.size() + 4), 4);
  out += "WEBP";
  out += body;
  return out;
}

// One opaque colour, encoded without loss so that tests can compare it exactly.
std::string solid_lossless(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = r, pixels[i + 1] = g, pixels[i + 2] = b, pixels[i + 3] = 255;
  std::uint8_t* data = nullptr;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), w, h, w * 4, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}
}  // namespace

// Order matters in the container: VP8X with the canvas, ANIM, then the frames. Both sides must be
// at least 2, because the first frame has half of each and a side of 0 would wrap when stored
// minus one.
std::string make_animated_webp(std::uint32_t width, std::uint32_t height) {
  std::string body;
  std::string vp8x;
  append_le(vp8x, 0x02 | 0x10, 4);  // animation, alpha
  // Sides are stored minus one in three bytes, here and in the frames: a width of 8 is written as
  // 7.
  append_le(vp8x, width - 1, 3);
  append_le(vp8x, height - 1, 3);
  chunk(body, "VP8X", vp8x);
  std::string anim;
  append_le(anim, 0, 4);  // background colour
  append_le(anim, 0, 2);  // loop forever
  chunk(body, "ANIM", anim);
  // A frame holds 16 bytes of fields, then the image chunk of a complete WebP with its 12-byte
  // file header taken off. Both frames sit at offset 0,0.
  auto frame = [&](std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g) {
    std::string anmf;
    append_le(anmf, 0, 3);
    append_le(anmf, 0, 3);
    append_le(anmf, w - 1, 3);
    append_le(anmf, h - 1, 3);
    append_le(anmf, 100, 3);  // duration
    anmf.push_back('\0');
    anmf += bitstream_chunks(solid_lossless(w, h, r, g, 0));
    chunk(body, "ANMF", anmf);
  };
  // For 8 x 6 this is a 4 x 3 red frame. The green one after it covers the whole canvas, so a
  // decoder that goes one frame too far is noticed.
  frame(width / 2, height / 2, 255, 0);
  frame(width, height, 0, 255);
  return riff(body);
}

// The EXIF chunk follows the image data, and the flag in VP8X announces it; the decoder checks
// that flag before looking for the chunk.
std::string make_webp_with_exif(std::uint32_t width, std::uint32_t height, std::string_view exif) {
  std::string body;
  std::string vp8x;
  append_le(vp8x, 0x08, 4);  // EXIF present
  append_le(vp8x, width - 1, 3);
  append_le(vp8x, height - 1, 3);
  chunk(body, "VP8X", vp8x);
  body += bitstream_chunks(make_webp(width, height, false));
  chunk(body, "EXIF", exif);
  return riff(body);
}

std::string make_bmp24(std::uint32_t width, std::uint32_t height) {
  // Rounds a row up to a multiple of 4: a width of 2 has 6 bytes and takes 8, a width of 4 has 12
  // and stays at 12.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::string out = "BM";
  append_le(out, 54 + stride * height, 4);
  append_le(out, 0, 4);
  // The pixels begin after 14 bytes of file header and 40 of info header.
  append_le(out, 54, 4);
  append_le(out, 40, 4);
  append_le(out, width, 4);
  append_le(out, height, 4);
  append_le(out, 1, 2);
  append_le(out, 24, 2);
  append_le(out, 0, 4);
  append_le(out, stride * height, 4);
  append_le(out, 2835, 4);
  append_le(out, 2835, 4);
  append_le(out, 0, 4);
  append_le(out, 0, 4);
  const auto pixels = gradient(width, height, 3);
  for (std::uint32_t row = 0; row < height; ++row) {
    // The bottom row is stored first: with a height of 5, row 0 holds y = 4.
    const std::uint32_t y = height - 1 - row;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 3];
      // BMP stores blue, green, red, the reverse of the gradient's channel order.
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
    }
    out.append(stride - width * 3, '\0');
  }
  return out;
}

// `indexes` is copied as it is, so the caller supplies row padding or run-length codes. Nothing is
// checked against the sides or the palette, which lets tests build files that contradict
// themselves.
std::string make_bmp8(std::int32_t width, std::int32_t height, std::uint32_t palette_size, std::string_view indexes,
                      std::uint32_t compression) {
  const std::uint32_t offset = 54 + palette_size * 4;
  std::string out = "BM";
  append_le(out, offset + static_cast<std::uint32_t>(indexes.size()), 4);
  append_le(out, 0, 4);
  append_le(out, offset, 4);
  append_le(out, 40, 4);
  append_le(out, static_cast<std::uint32_t>(width), 4);
  // A negative height keeps its two's complement bits: -2 is stored as FE FF FF FF, which marks a
  // top-down file.
  append_le(out, static_cast<std::uint32_t>(height), 4);
  append_le(out, 1, 2);
  append_le(out, 8, 2);
  append_le(out, compression, 4);
  append_le(out, static_cast<std::uint32_t>(indexes.size()), 4);
  append_le(out, 2835, 4);
  append_le(out, 2835, 4);
  append_le(out, palette_size, 4);
  append_le(out, 0, 4);
  // Three different multiples tell the channels apart: entry 3 is red 9, green 6, blue 3.
  for (std::uint32_t i = 0; i < palette_size; ++i) {
    out.push_back(static_cast<char>(i));        // blue
    out.push_back(static_cast<char>(i * 2));    // green
    out.push_back(static_cast<char>(i * 3));    // red
    out.push_back('\0');
  }
  out += indexes;
  return out;
}

}  // namespace trovex::media::testing
