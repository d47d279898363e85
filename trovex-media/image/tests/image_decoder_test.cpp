/*
 * Exercises image loading end to end: fixtures are wrapped in an ImageSource, an ImageDecoder is
 * created from it under given limits, and the header, pixels or orientation it yields are compared
 * with values known from how the fixture was built. Errors are expected as results with no value,
 * at whichever step notices the damage. The cases cover format choice, size and memory limits,
 * corrupt input, EXIF orientation, BMP run-length coding, scaled JPEG output and reading from
 * disk. Test tables name their cases, and the names are streamed into failure messages.
 */
#include "trovex-media/image/image_decoder.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>

#include "trovex-media/image/tests/image_fixtures.h"

namespace trovex::media {
namespace {

using namespace testing;

// Runs the full path from bytes to pixels. TROVEX_TRY hands the first error back to the caller, so
// a test that expects a refusal passes whether opening the source, creating the decoder or
// decoding refuses. With the default empty extension the format has to be found from the bytes
// themselves.
Result<DecodedImage> decode_bytes(std::string bytes, std::string_view extension = "",
                                  const ImageLimits& limits = {}) {
  auto source = TROVEX_TRY(ImageSource::from_bytes(std::move(bytes), extension));
  auto decoder = TROVEX_TRY(ImageDecoder::create(source, limits));
  return decoder.decode();
}

// Stops before any pixels are decoded, so an orientation result here depends on metadata alone.
Result<ImageOrientation> orientation_of(std::string bytes) {
  auto source = TROVEX_TRY(ImageSource::from_bytes(std::move(bytes), ""));
  auto decoder = TROVEX_TRY(ImageDecoder::create(source, {}));
  return decoder.orientation();
}

// The first four rows give real images a wrong extension, and the content must win. The next two
// have no known signature, so the extension decides: "not an image" with "bmp" opens as BMP,
// although decoding it would fail later. With neither a signature nor a supported extension, the
// source is refused.
TEST(ImageFormat, LeadingBytesBeforeExtension) {
  const struct {
    std::string bytes;
    std::string_view extension;
    std::optional<ImageFormat> expected;
  } cases[] = {
      {make_png(2, 2, 3), "jpg", ImageFormat::kPng},
      {make_jpeg(8, 8), "png", ImageFormat::kJpeg},
      {make_webp(4, 4, false), "bmp", ImageFormat::kWebp},
      {make_bmp24(2, 2), "webp", ImageFormat::kBmp},
      {"not an image", "bmp", ImageFormat::kBmp},
      {"not an image", "jpeg", ImageFormat::kJpeg},
      {"not an image", "gif", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto source = ImageSource::from_bytes(c.bytes, c.extension);
    if (!c.expected) {
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error().message(), "Unsupported image format");
      continue;
    }
    ASSERT_TRUE(source.has_value()) << c.extension;
    EXPECT_EQ(source->format(), *c.expected) << c.extension;
  }
}

// Sides and layout are checked for grey, alpha, interlaced, palette and lossy inputs. Palette
// images must come out expanded: the PNG palette case stores one index per pixel but is expected
// as RGB.
TEST(ImageDecoder, DecodesEveryFormatWhole) {
  const struct {
    std::string name;
    std::string bytes;
    std::uint32_t width, height;
    PixelLayout layout;
  } cases[] = {
      {"jpeg colour", make_jpeg(33, 17), 33, 17, PixelLayout::kRgb},
      {"jpeg grey", make_jpeg(16, 9, true), 16, 9, PixelLayout::kGray},
      {"png grey", make_png(5, 3, 1), 5, 3, PixelLayout::kGray},
      {"png grey alpha", make_png(5, 3, 2), 5, 3, PixelLayout::kGrayAlpha},
      {"png rgb", make_png(5, 3, 3), 5, 3, PixelLayout::kRgb},
      {"png rgba interlaced", make_png(9, 7, 4, true), 9, 7, PixelLayout::kRgba},
      {"png palette", make_png(4, 4, 1, false, true), 4, 4, PixelLayout::kRgb},
      {"webp lossy", make_webp(10, 6, false), 10, 6, PixelLayout::kRgb},
      {"webp lossless alpha", make_webp(10, 6, true), 10, 6, PixelLayout::kRgba},
      {"bmp 24-bit", make_bmp24(3, 5), 3, 5, PixelLayout::kRgb},
  };
  for (const auto& c : cases) {
    auto image = decode_bytes(c.bytes);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().to_string();
    EXPECT_EQ(image->width, c.width) << c.name;
    EXPECT_EQ(image->height, c.height) << c.name;
    EXPECT_EQ(image->layout, c.layout) << c.name;
    // Rows are expected tightly packed, without padding: the 33 x 17 colour JPEG gives 33 * 17 * 3
    // = 1683 bytes.
    EXPECT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * channel_count(c.layout)) << c.name;
  }
}

// PNG and BMP keep samples unchanged, so the gradient can be compared value by value. JPEG would
// not survive this check because its compression alters samples.
TEST(ImageDecoder, LosslessPixelsComeBackExactly) {
  // The fixtures' gradient: sample c of (x, y) is (7x + 3y + 50c) mod 256.
  auto expect_gradient = [](const DecodedImage& image, const char* name) {
    const std::uint32_t channels = channel_count(image.layout);
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x)
        for (std::uint32_t c = 0; c < channels; ++c)
          ASSERT_EQ(image.pixels[(std::size_t{y} * image.width + x) * channels + c], (x * 7 + y * 3 + c * 50) & 0xFF)
              << name << " at " << x << "," << y;
  };
  // Four channels and Adam7 interlacing: the passes must be put back in place for the positions to
  // match.
  auto png = decode_bytes(make_png(11, 6, 4, true));
  ASSERT_TRUE(png.has_value());
  expect_gradient(*png, "png");
  // A width of 7 gives 21 bytes of samples per row, padded to 24. The exact match therefore also
  // proves that padding is skipped, that bottom-up rows are turned over and that blue-green-red is
  // reordered.
  auto bmp = decode_bytes(make_bmp24(7, 4));
  ASSERT_TRUE(bmp.has_value());
  expect_gradient(*bmp, "bmp");
}

// Each image is 64 x 32 with three channels, so it needs 6144 bytes. Limits are inclusive: exactly
// 64, 32 and 6144 pass, and one less in any of them must fail at create, before decode is called.
TEST(ImageDecoder, LimitsRefuseBeforeDecoding) {
  const std::string images[] = {make_jpeg(64, 32), make_png(64, 32, 3), make_webp(64, 32, false),
                                make_bmp24(64, 32)};
  for (const auto& bytes : images) {
    auto source = ImageSource::from_bytes(bytes, "");
    ASSERT_TRUE(source.has_value());
    const auto name = image_format_name(source->format());
    EXPECT_TRUE(ImageDecoder::create(*source, ImageLimits{64, 32, 64 * 32 * 3}).has_value()) << name;
    // The memory limit is a roomy 1 MiB here and in the next check, so that the side alone can be
    // the cause of the refusal.
    EXPECT_FALSE(ImageDecoder::create(*source, ImageLimits{63, 32, 1 << 20}).has_value()) << name;
    EXPECT_FALSE(ImageDecoder::create(*source, ImageLimits{64, 31, 1 << 20}).has_value()) << name;
    // At 6143 bytes the sides still fit, and the message is checked to make sure the memory limit
    // is what refused.
    auto memory = ImageDecoder::create(*source, ImageLimits{64, 32, 64 * 32 * 3 - 1});
    ASSERT_FALSE(memory.has_value()) << name;
    EXPECT_NE(memory.error().message().find("memory limit"), std::string::npos) << name;
  }
}

// Two demands per case: the damage is reported as an error, and nothing reaches stderr, where
// libjpeg and libpng write their messages by default.
TEST(ImageDecoder, CorruptInputIsAnErrorAndSilent) {
  const std::string jpeg = make_jpeg(64, 64);
  const std::string png = make_png(64, 64, 3);
  const std::string webp = make_webp(64, 64, false);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg without its end marker", jpeg.substr(0, jpeg.size() - 2) + std::string(1, '\0')},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png without IEND", png.substr(0, png.size() - 12)},
      {"png with a bad IDAT checksum", [&] {
         // The file ends with a 12-byte IEND chunk (length, type and checksum, four bytes each),
         // so size - 13 is the byte just before it. Flipping bits there leaves the compressed
         // pixels intact and makes the checksum alone wrong.
         std::string b = png;
         b[b.size() - 13] ^= 0x55;  // last byte of the IDAT checksum
         return b;
       }()},
      {"truncated webp", webp.substr(0, webp.size() / 2)},
      {"jpeg signature only", std::string("\xFF\xD8\xFF\xE0", 4)},
      {"png signature only", std::string("\x89PNG\r\n\x1A\n", 8)},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The capture has to be closed in each round before the next one starts, and it encloses the
    // decode alone, so gtest's own failure output stays out of it.
    auto image = decode_bytes(c.bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_FALSE(image.has_value()) << c.name;
  }
}

// Bytes the allocator holds, small blocks and mapped ones alike.
std::size_t heap_in_use() {
  // uordblks counts the blocks handed out from the heap, hblkhd the large ones that were mapped
  // directly. A 64 MiB buffer would normally appear in the second, so counting just the first
  // would miss it.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(ImageDecoder, PngTextChunksAreNotInflated) {
  // A compressed text chunk of some kilobytes that inflates to 64 MiB: the
  // pixels do not need it, and a file of many such chunks must not be able
  // to make the decoder hold gigabytes.
  const std::string png = make_png_with_text(4, 4, std::string(64u << 20, 'a'));
  // Guards the fixture itself: were the text stored uncompressed, the test would no longer show
  // anything about inflating.
  ASSERT_LT(png.size(), 1u << 20);
  auto source = ImageSource::from_bytes(png, "");
  ASSERT_TRUE(source.has_value());
  // Measured after the 64 MiB source text has been destroyed at the end of its statement. A
  // baseline that still included it would hide the same amount held by the decoder.
  const std::size_t before = heap_in_use();
  auto decoder = ImageDecoder::create(*source, {});
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
  // The min keeps the unsigned subtraction from wrapping: if the heap shrank since the baseline,
  // the result is 0 and not a huge number.
  const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
  EXPECT_LT(held, std::size_t{16} << 20);
  auto image = decoder->decode();
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  EXPECT_EQ(image->pixels.size(), 16u);
}

TEST(ImageDecoder, JpegWithHarmlessWarningDecodes) {
  // Stray bytes between two markers draw a libjpeg warning, which real photos
  // carry; only data ending early is corruption.
  std::string jpeg = make_jpeg(32, 32);
  // FF DA is the start-of-scan marker, so the stray bytes land after the header segments and
  // before the compressed data.
  const auto sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // The length is given because the bytes are NUL: taken as a C string, the literal would insert
  // nothing.
  jpeg.insert(sos, "\x00\x00\x00", 3);
  ::testing::internal::CaptureStderr();
  auto image = decode_bytes(jpeg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
}

// The outer result tells damage from success, the inner optional tells absent from present. A
// value of 9 lies outside the EXIF range of 1 to 8 and must be an error, not "absent"; a BMP
// simply has no orientation.
TEST(ImageDecoder, OrientationInThreeStates) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> expected;  // nullopt with `error` false: absent
    bool error = false;
  } cases[] = {
      {"jpeg without exif", make_jpeg(8, 8), std::nullopt},
      {"jpeg little-endian 6", make_jpeg(8, 8, false, exif_block(6)), 6},
      {"jpeg big-endian 8", make_jpeg(8, 8, false, exif_block(8, true)), 8},
      {"jpeg orientation 9", make_jpeg(8, 8, false, exif_block(9)), std::nullopt, true},
      {"jpeg damaged exif", make_jpeg(8, 8, false, exif_block(3).substr(0, 14)), std::nullopt, true},
      {"png eXIf 3", make_png(4, 4, 3, false, false, exif_block(3)), 3},
      {"png without exif", make_png(4, 4, 3), std::nullopt},
      {"webp exif 5", make_webp_with_exif(8, 8, exif_block(5)), 5},
      {"webp exif with prefix", make_webp_with_exif(8, 8, std::string("Exif\0\0", 6) + exif_block(2)), 2},
      {"webp without exif", make_webp(8, 8, false), std::nullopt},
      {"bmp", make_bmp24(2, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    auto orientation = orientation_of(c.bytes);
    // An error case must be left here, since the code below reads the value of the result.
    if (c.error) {
      EXPECT_FALSE(orientation.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(orientation.has_value()) << c.name << ": " << orientation.error().to_string();
    EXPECT_EQ(*orientation, c.expected) << c.name;
  }
}

// Each block is a good 38-byte one with a single field spoiled. The offsets follow exif_block's
// layout: 4 holds the directory offset, 8 the entry count, 22 the orientation tag and 26 its value
// count.
TEST(ExifOrientation, EveryOffsetIsChecked) {
  std::string far_ifd = exif_block(1);
  // So close to the top of the 32-bit range that adding a small size to it in 32 bits would wrap
  // to a small number and pass a careless bounds check.
  put_le32(far_ifd, 4, 0xFFFFFFF0u);
  std::string many_entries = exif_block(1);
  many_entries[8] = '\x40';  // 64 entries in a block that holds two
  std::string long_orientation = exif_block(1);
  // The tag and type stay valid, so the value count must be checked too and not just the tag.
  put_le32(long_orientation, 26, 2);  // two values
  const struct {
    const char* name;
    std::string block;
  } cases[] = {
      {"empty", ""},
      {"no tiff header", "JFIF"},
      {"header without directory", std::string("II*\0", 4)},
      {"directory offset past the end", far_ifd},
      {"entries past the end", many_entries},
      {"orientation with two values", long_orientation},
      {"orientation 0", exif_block(0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_exif_orientation(c.block).has_value()) << c.name;
  // No orientation entry at all is no error.
  std::string none = exif_block(1);
  none[22] = '\x13';  // the orientation tag becomes 0x0113
  auto absent = read_exif_orientation(none);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// On the 8 x 6 canvas the first frame covers 4 x 3 pixels in opaque red, the second the whole
// canvas in opaque green. Any trace of the second frame would show in the corner sampled below.
TEST(ImageDecoder, AnimatedWebpGivesItsFirstFrameOnTheCanvas) {
  auto source = ImageSource::from_bytes(make_animated_webp(8, 6), "");
  ASSERT_TRUE(source.has_value());
  auto decoder = ImageDecoder::create(*source, {});
  ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();
  EXPECT_TRUE(decoder->header().animated);
  auto image = decoder->decode();
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  // Asserted, not just expected: the indexes below count four bytes per pixel and would read the
  // wrong place, or past the end, with another layout or size.
  ASSERT_EQ(image->layout, PixelLayout::kRgba);
  ASSERT_EQ(image->width, 8u);
  ASSERT_EQ(image->height, 6u);
  const auto* inside = &image->pixels[0];
  EXPECT_EQ(inside[0], 255);
  EXPECT_EQ(inside[1], 0);
  EXPECT_EQ(inside[3], 255);
  // Pixel (7,5), the last one, at byte 47 * 4 = 188 and outside the red frame.
  const auto* outside = &image->pixels[(5 * 8 + 7) * 4];
  EXPECT_EQ(outside[3], 0);  // transparent canvas: the second frame is not shown
}

// In make_bmp8's palette, entry i has blue i, green 2i and red 3i, so a red of 9 means index 3,
// and a mix-up of the channels shows as a wrong number.
TEST(BmpDecoder, PaletteAndRunLength) {
  // 3 x 2, top-down, rows padded to 4 bytes.
  auto image = decode_bytes(make_bmp8(3, -2, 4, std::string("\x00\x01\x02\x00\x03\x02\x01\x00", 8)));
  ASSERT_TRUE(image.has_value()) << image.error().to_string();
  EXPECT_EQ(image->pixels[1 * 3], 3);       // pixel (1,0) = palette 1: red 3
  EXPECT_EQ(image->pixels[3 * 3 + 1], 6);   // pixel (0,1) = palette 3: green 6
  // Run-length, bottom-up: row 0 (the bottom) holds two of index 2 and a
  // literal run of three, then end of line; row 1 a run of five of index 1.
  const std::string rle("\x02\x02\x00\x03\x01\x02\x03\x00\x00\x00\x05\x01\x00\x01", 14);
  auto coded = decode_bytes(make_bmp8(5, 2, 4, rle, 1));
  ASSERT_TRUE(coded.has_value()) << coded.error().to_string();
  EXPECT_EQ(coded->pixels[(5 + 0) * 3], 6);   // bottom row shown last: index 2, red 6
  EXPECT_EQ(coded->pixels[(5 + 4) * 3], 9);   // literal index 3, red 9
  EXPECT_EQ(coded->pixels[0], 3);             // top row: index 1, red 3
}

// Encoders in the wild may write runs longer than the row, so these are cut at the edge and
// neither refused nor carried over into the next row.
TEST(BmpDecoder, RunsPastTheRightEdgeAreDropped) {
  // 2 x 2 bottom-up: the bottom row gets runs of five and of 255 that pass
  // its right edge, then end of line; the top row a run of two.
  const std::string rle("\x05\x01\xFF\x02\x00\x00\x02\x03\x00\x01", 10);
  // The same codes are read as RLE8 (1) and as RLE4 (2), where a run alternates between the two
  // halves of its byte.
  for (const std::uint32_t compression : {1u, 2u}) {
    std::string bytes = make_bmp8(2, 2, 4, rle, compression);
    // One write changes two neighbouring fields: the 16-bit depth at 28 becomes 4, and the low
    // half of the compression at 30 becomes 2.
    if (compression == 2) put_le32(bytes, 28, 4u | 2u << 16);  // 4 bits per pixel, RLE4
    auto image = decode_bytes(bytes);
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    const std::uint8_t bottom = compression == 1 ? 3 : 0;  // RLE4 splits 0x01 into indexes 0 and 1
    EXPECT_EQ(image->pixels[(2 + 0) * 3], bottom) << compression;
    // In RLE8 the run of index 1 fills both pixels; in RLE4 the second pixel takes the low half of
    // 0x01. Red 3 in both shows that the run of 255 of index 2 was dropped.
    EXPECT_EQ(image->pixels[(2 + 1) * 3], 3) << compression;  // index 1, red 3
    EXPECT_EQ(image->pixels[0 * 3], compression == 1 ? 9 : 0) << compression;
    EXPECT_EQ(image->pixels[1 * 3], 9) << compression;  // index 3 (or 0x03's low half), red 9
  }
}

// Each file breaks one rule of the format and must end in an error, not in pixels. Offsets patched
// here: 10 is the start of the pixels, 14 the header size, 22 the height, 28 the depth, 30 the
// compression and 46 the palette size.
TEST(BmpDecoder, DamagedFilesAreRefused) {
  std::string min_height = make_bmp8(2, 2, 2, std::string(8, '\0'));
  // Top-down files have a negative height that must be negated, and this one value has no positive
  // counterpart in 32 bits.
  put_le32(min_height, 22, 0x80000000u);
  std::string far_offset = make_bmp24(2, 2);
  put_le32(far_offset, 10, 0xFFFFFFF0u);
  std::string big_palette = make_bmp8(2, 2, 4, std::string(8, '\0'));
  // An 8-bit index can address 256 colours, so 257 is the first impossible size.
  put_le32(big_palette, 46, 257);
  std::string odd_header = make_bmp24(2, 2);
  put_le32(odd_header, 14, 41);
  // Alpha bit fields with a 52-byte header, the file ending after its three
  // masks: the fourth would be read past the end.
  std::string short_masks = make_bmp24(2, 2);
  put_le32(short_masks, 14, 52);
  // Has to come before the write at 30: its upper two bytes overlap the compression field and
  // would clear it again.
  put_le32(short_masks, 28, 32);
  put_le32(short_masks, 30, 6);
  // 14 bytes of file header plus 52 of info header end at 66, so the three masks at 54 to 65 are
  // present and the fourth, at 66 to 69, is gone.
  short_masks.resize(66);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"height INT32_MIN", min_height},
      {"palette index out of range", make_bmp8(2, 1, 2, std::string("\x00\x05\x00\x00", 4))},
      {"pixel data truncated", make_bmp24(4, 4).substr(0, 80)},
      {"pixel offset past the end", far_offset},
      {"palette larger than the depth", big_palette},
      {"palette truncated", make_bmp8(2, 1, 200, "").substr(0, 100)},
      {"unknown header size", odd_header},
      {"run-length without its end", make_bmp8(4, 2, 2, std::string("\x04\x01", 2), 1)},
      {"run-length index out of range", make_bmp8(4, 1, 2, std::string("\x04\x07\x00\x01", 4), 1)},
      {"run-length top-down", make_bmp8(4, -1, 2, std::string("\x04\x01\x00\x01", 4), 1)},
      {"header cut short", std::string("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0", 16)},
      {"alpha mask past the end", short_masks},
  };
  for (const auto& c : cases) {
    auto image = decode_bytes(c.bytes);
    EXPECT_FALSE(image.has_value()) << c.name;
  }
}

// The file stops after IHDR, so the sides must be readable without any pixel chunk.
TEST(ImageHeader, ReadWithoutPixelData) {
  auto source = ImageSource::from_bytes(png_header_only(4001, 4000), "");
  ASSERT_TRUE(source.has_value());
  auto header = read_image_header(*source);
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_EQ(header->width, 4001u);
  EXPECT_EQ(header->height, 4000u);
  // Passes whether create refuses or decode fails; the second create runs only if the first gave a
  // decoder.
  EXPECT_FALSE(ImageDecoder::create(*source, {}).has_value() && ImageDecoder::create(*source, {})->decode());
}

// Reaching one of the two sides is enough. For 17 x 11 a quarter gives 16 x 10 and misses both, so
// a half, 32 x 20, is chosen. A target beyond the image gives full size, since nothing is
// enlarged.
TEST(ScaledJpeg, ChoosesTheSmallestScaleThatReachesTheTarget) {
  auto source = ImageSource::from_bytes(make_jpeg(64, 40), "");
  ASSERT_TRUE(source.has_value());
  const struct {
    std::uint32_t min_width, min_height, width, height;
  } cases[] = {
      {8, 100, 8, 5},    // 1/8 reaches the width
      {16, 10, 16, 10},  // 1/4
      {17, 11, 32, 20},  // 1/2
      {33, 100, 64, 40}, // only full size reaches either
      {1000, 1000, 64, 40},
  };
  for (const auto& c : cases) {
    // A fresh decoder per row, so that no target or finished decode carries over from the row
    // before.
    auto decoder = ScaledJpegDecoder::open(*source, 1 << 24);
    ASSERT_TRUE(decoder.has_value());
    EXPECT_EQ(decoder->info().components, 3);
    auto size = decoder->set_target(c.min_width, c.min_height);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, c.width) << c.min_width;
    EXPECT_EQ(size->second, c.height) << c.min_width;
    auto image = decoder->decode();
    ASSERT_TRUE(image.has_value()) << image.error().to_string();
    EXPECT_EQ(image->pixels.size(), std::size_t{c.width} * c.height * 3);
  }
}

}  // namespace
}  // namespace trovex::media

namespace trovex::media {
namespace {

// Reading through a file must give the same pixels and orientation as reading from memory. The
// files span a JPEG with much metadata before its EXIF, a larger interlaced PNG and an animated
// WebP.
TEST(ImageSource, FilesDecodeLikeTheirBytes) {
  // Two skipped APP2 segments of 65,000 bytes each: the file is read in
  // several units, and skipping crosses them.
  std::string jpeg = make_jpeg(96, 64, false, exif_block(3));
  std::string app2 = std::string("\xFF\xE2\xFD\xEA", 4) + std::string(65'000 - 2, 'x');
  // Offset 2 is just behind the start-of-image marker, which puts the inserted bytes ahead of the
  // EXIF segment that orientation has to find.
  jpeg.insert(2, app2 + app2);
  const std::string png = make_png(300, 200, 4, true);
  // A writable array, because mkdtemp replaces the X's in place with the unique name.
  char pattern[] = "/tmp/trovex-image-source-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir(pattern);
  for (const auto& [name, bytes] : {std::pair{"a.jpg", jpeg}, {"b.png", png}, {"c.webp", make_animated_webp(8, 8)}}) {
    const auto file = dir / name;
    {
      // The inner scope closes the stream, so the bytes are flushed to disk before the file is
      // opened for reading.
      std::ofstream out(file, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto from_file = ImageSource::open(file, 1 << 20);
    ASSERT_TRUE(from_file.has_value()) << name;
    EXPECT_EQ(from_file->size(), bytes.size());
    auto decoder = ImageDecoder::create(*from_file, {});
    ASSERT_TRUE(decoder.has_value()) << name << ": " << decoder.error().to_string();
    auto orientation = decoder->orientation();
    ASSERT_TRUE(orientation.has_value()) << name;
    // Wrapped in a string_view because name is a plain pointer, and == on it would compare
    // addresses.
    if (std::string_view(name) == "a.jpg") {
      EXPECT_EQ(*orientation, 3);
    }
    auto image = decoder->decode();
    ASSERT_TRUE(image.has_value()) << name << ": " << image.error().to_string();
    auto expected = decode_bytes(bytes);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(image->pixels, expected->pixels) << name;

    // A limit one byte below the file's size must refuse it at open.
    auto too_small = ImageSource::open(file, bytes.size() - 1);
    ASSERT_FALSE(too_small.has_value());
    EXPECT_EQ(too_small.error().message(), fmt::format("Image file exceeds {} bytes", bytes.size() - 1));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trovex::media
