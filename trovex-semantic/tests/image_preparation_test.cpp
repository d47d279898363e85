/*
 * Tests the image steps one by one and then the whole preparation from a file. The single steps
 * use tiny images with pixel values that can be followed by hand; the file tests write generated
 * images to a temporary directory and check sizes and exact error messages. Size limits are probed
 * on both sides of the boundary, with forged headers and a sparse file so that no huge image has
 * to be made.
 */
#include "trovex-semantic/image_preparation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "trovex-media/image/tests/image_fixtures.h"
#include "trovex-media/tests/temp_dir.h"

namespace trovex {
namespace {

namespace fixtures = media::testing;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// At budget 280 the limit is 280 x 2304 = 645,120 pixels, and 912 x 672 uses 612,864. At 1120 the
// limit is 2,580,480: a square of 1584 fits with 2,509,056 pixels, while the next multiple of 48,
// 1632, would need 2,663,424.
TEST(ImageTargetSize, WorkedSizes) {
  struct Case {
    std::uint32_t w, h, budget;
    Size target;
  } cases[] = {
      {4000, 3000, 280, {912, 672}},   // a photo
      {3000, 4000, 280, {672, 912}},   // the same photo upright
      {1920, 1080, 70, {528, 288}},    // a video frame
      {1920, 1080, 280, {1056, 576}},
      {10, 10, 70, {384, 384}},        // small images are enlarged
      {1, 1, 1120, {1584, 1584}},
      {10000, 50, 70, {3360, 48}},     // thin: one patch high, exactly the area
      {50, 10000, 70, {48, 3360}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.budget);
    auto target = image_target_size(c.w, c.h, c.budget);
    ASSERT_TRUE(target) << target.error().to_string();
    EXPECT_EQ(*target, c.target);
  }
  // A zero side, and budgets one below and one above the allowed range, share one message.
  for (const auto& [w, h, budget] : {std::tuple{0u, 10u, 70u}, {10u, 0u, 70u}, {10u, 10u, 69u}, {10u, 10u, 1121u}}) {
    auto refused = image_target_size(w, h, budget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid image dimensions/budget");
  }
}

TEST(ImageOrientation, AllEightOnASmallImage) {
  // Each pixel value is its own position in the rows 0 1 2 and 3 4 5, so an expected list shows
  // directly where each pixel came from.
  media::DecodedImage image{3, 2, media::PixelLayout::kGray, {0, 1, 2, 3, 4, 5}};
  struct Case {
    std::uint16_t orientation;
    std::uint32_t w, h;
    std::vector<std::uint8_t> pixels;
  } cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  // Orientations 5 to 8 swap width and height. Number 6 is a quarter turn clockwise: the left
  // column, read upwards, becomes the first row, 3 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const media::DecodedImage out = apply_orientation(image, c.orientation);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.pixels, c.pixels);
  }
}

TEST(ImagePixels, RgbDropsAlphaAndResizeKeepsValues) {
  // The first pixel is fully transparent, so any blending with its alpha would change 10, 20, 30.
  const media::DecodedImage rgba{2, 1, media::PixelLayout::kRgba, {10, 20, 30, 0, 40, 50, 60, 255}};
  EXPECT_EQ(to_rgb(rgba).pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));
  const media::DecodedImage grey_alpha{1, 1, media::PixelLayout::kGrayAlpha, {77, 0}};
  EXPECT_EQ(to_rgb(grey_alpha).pixels, (std::vector<std::uint8_t>{77, 77, 77}));

  // At the same size the filter is the identity; a flat image stays flat at
  // any size, enlarged or reduced.
  media::DecodedImage ramp{5, 3, media::PixelLayout::kRgb, {}};
  // 5 x 3 pixels of three channels make 45 values, and the highest, 44 x 5 = 220, still fits a
  // byte.
  for (int i = 0; i < 45; ++i) ramp.pixels.push_back(static_cast<std::uint8_t>(i * 5));
  EXPECT_EQ(resize_catmull_rom(ramp, 5, 3).pixels, ramp.pixels);
  // Any target must give 200 again, which holds only if the filter weights for each output pixel
  // add up to one, also where the kernel reaches past the edge.
  const media::DecodedImage flat{40, 30, media::PixelLayout::kRgb, std::vector<std::uint8_t>(40 * 30 * 3, 200)};
  for (const Size& size : {Size{96, 48}, Size{7, 5}}) {
    const media::DecodedImage out = resize_catmull_rom(flat, size.first, size.second);
    EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(std::size_t{size.first} * size.second * 3, 200));
  }
}

// A small JPEG whose frame header claims other sides: enough for every
// check made from the header.
std::string jpeg_claiming(std::uint32_t width, std::uint32_t height) {
  std::string jpeg = fixtures::make_jpeg(16, 16);
  // After the two marker bytes come a two-byte length and one byte of precision, so the height
  // starts at offset 5 and the width at 7, high byte first. A height of 8192 is written as 0x20,
  // 0x00.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

TEST(PrepareImage, EachFormatAndOrientation) {
  fixtures::TempDir temp;
  struct Case {
    const char* name;
    std::string bytes;
    Size target;
  } cases[] = {
      {"jpeg", fixtures::make_jpeg(64, 48), {432, 336}},
      {"grey jpeg", fixtures::make_jpeg(64, 48, true), {432, 336}},
      {"jpeg shown upright", fixtures::make_jpeg(64, 48, false, fixtures::exif_block(6)), {336, 432}},
      {"png with alpha", fixtures::make_png(64, 48, 4), {432, 336}},
      {"png", fixtures::make_png(64, 48, 1, false, false, fixtures::exif_block(8, true)), {336, 432}},
      {"webp", fixtures::make_webp(64, 48, true), {432, 336}},
      {"bmp", fixtures::make_bmp24(64, 48), {432, 336}},
  };
  // All sources are 64 x 48. Orientations 6 and 8 swap the sides, so 432 x 336 becomes 336 x 432.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name's extension is no help: formats are told by their bytes.
    auto image = prepare_image(temp.write(std::string(c.name) + ".img", c.bytes), 70);
    ASSERT_TRUE(image) << image.error().to_string();
    EXPECT_EQ(Size(image->width, image->height), c.target);
    EXPECT_EQ(image->rgb.size(), std::size_t{image->width} * image->height * 3);
  }
}

TEST(PrepareImage, LargeJpegIsDecodedScaled) {
  fixtures::TempDir temp;
  // 5000 x 4000 is 20 million pixels: above the full-decode size.
  auto large = prepare_image(temp.write("large.jpg", fixtures::make_jpeg(5000, 4000, true)), 280);
  ASSERT_TRUE(large) << large.error().to_string();
  // The target must follow from the original 5000 x 4000, not from the sides of the reduced
  // decode.
  EXPECT_EQ(Size(large->width, large->height), image_target_size(5000, 4000, 280).value());
  // Other formats are refused above 2^24 pixels, not above 16,000,000.
  auto png = prepare_image(temp.write("large.png", fixtures::make_png(4097, 4097, 1)), 280);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(),
            "Non-JPEG image exceeds16megapixels; bounded scaled decoding is currently available for JPEG");
  EXPECT_TRUE(prepare_image(temp.write("16m.png", fixtures::make_png(4001, 4000, 1)), 280));
}

TEST(PrepareImage, BoundsBeforeDecoding) {
  fixtures::TempDir temp;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"8193 x 8192", jpeg_claiming(8193, 8192), "Decoded image exceeds memory/pixel budget"},
      {"20000 wide", jpeg_claiming(20000, 10), "Cannot initialize bounded image decoder"},
      // Bytes of no known format are decoded as the extension says.
      {"not an image", "plain text", "Cannot initialize bounded image decoder"},
  };
  // 8193 x 8192 is 67,117,056 pixels, 8192 more than the budget. The 20000 x 10 image has only
  // 200,000, so its refusal does not come from the pixel count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = prepare_image(temp.write("case.jpg", c.bytes), 280);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), c.message) << image.error().to_string();
  }
  // Exactly 8192 x 8192 passes the pixel budget (and fails later, on its
  // missing pixel data).
  auto at_budget = prepare_image(temp.write("budget.jpg", jpeg_claiming(8192, 8192)), 280);
  // Either outcome is accepted as long as a failure is not the pixel budget's.
  if (!at_budget) {
    EXPECT_NE(at_budget.error().message(), "Decoded image exceeds memory/pixel budget");
  }

  // The file length is taken from metadata before anything is read.
  const auto sparse = temp.write("sparse.jpg", "");
  // truncate extends the file without writing its content. Both lengths must fail, since zeros are
  // no image, but only the one a byte over the limit may report the file size.
  for (const std::uint64_t length : {kMaxImageFileBytes, kMaxImageFileBytes + 1}) {
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(length)), 0);
    auto image = prepare_image(sparse, 280);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message() == "Image file exceeds 64 MiB", length > kMaxImageFileBytes)
        << image.error().to_string();
  }
}

// One, two and three input bytes cover both padding lengths and none. The bytes 0xFB 0xFF split
// into the values 62, 63 and 60, which reach the last two characters of the alphabet. The long
// input of 3,145,729 bytes must give 4 x 1,048,577 = 4,194,308 characters, so padding may appear
// only at the very end.
TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  // Longer than one encoding piece.
  EXPECT_EQ(base64_encode(std::string(3 * (1 << 20) + 1, '\0')).size(), 4u * ((3 * (1 << 20) + 1 + 2) / 3));
}

}  // namespace
}  // namespace trovex
