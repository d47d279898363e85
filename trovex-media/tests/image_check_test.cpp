/*
 * Checks which pictures validate_image_file accepts and which message it returns for the others,
 * from file size and header dimensions to a full decode and the EXIF orientation. Most pictures
 * are built in memory by fixtures and written to a temporary directory first. The last test uses
 * paths that are not regular files, or don't exist, and expects I/O errors there, apart from the
 * errors about content.
 */
#include "trovex-media/image_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "trovex-media/image/tests/image_fixtures.h"
#include "trovex-media/tests/temp_dir.h"

namespace trovex::media {
namespace {

using namespace testing;

// A Status is true on success, so one string comparison covers both outcomes.
std::string message_of(const Status& status) { return status ? "ok" : status.error().message(); }

TEST(ValidateImage, FileSizeByMetadata) {
  TempDir dir;
  // A valid picture followed by zeros up to the limit (sparse: nothing is
  // written), and one byte more.
  for (const auto& [size, expected] : {std::pair{kImageMaxFileBytes, "ok"}, {kImageMaxFileBytes + 1, "Image exceeds 64 MiB"}}) {
    const auto file = dir.write("big.png", make_png(8, 8, 3));
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    // Passing at the full 64 MiB also shows that bytes after the end of the picture aren't taken
    // for corruption.
    EXPECT_EQ(message_of(validate_image_file(file)), expected) << size;
  }
}

TEST(ValidateImage, PixelLimitsFromTheHeader) {
  TempDir dir;
  const struct {
    std::uint32_t width, height;
    bool too_large;
  } cases[] = {
      {16'384, 976, false},  // 15,990,784 pixels
      {4'001, 4'000, true},  // 16,004,000
      {16'385, 1, true},
      {1, 16'385, true},
      {0xFFFFFFFFu, 0xFFFFFFFFu, true},  // the area would overflow 32 bits
  };
  // The limits are 16,384 a side and 16,000,000 pixels in all. 16,385 x 1 is a tiny area, yet the
  // side limit refuses it with the same message.
  for (const auto& c : cases) {
    // Only the header: nothing could be decoded, so a passing size fails later.
    const auto file = dir.write("head.png", png_header_only(c.width, c.height));
    const std::string message = message_of(validate_image_file(file));
    if (c.too_large)
      EXPECT_EQ(message, "Image exceeds 16M pixels") << c.width << "x" << c.height;
    else
      EXPECT_NE(message, "Image exceeds 16M pixels") << c.width << "x" << c.height;
  }
}

TEST(ValidateImage, WholeDecodeAndOrientation) {
  TempDir dir;
  const std::string jpeg = make_jpeg(48, 48);
  const std::string png = make_png(48, 48, 4);
  const struct {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"photo.jpg", make_jpeg(40, 30, false, exif_block(6)), "ok"},
      {"grey.jpeg", make_jpeg(40, 30, true), "ok"},
      {"alpha.png", png, "ok"},
      {"moving.webp", make_animated_webp(16, 16), "ok"},
      {"plain.bmp", make_bmp24(5, 5), "ok"},
      {"named-wrong.bmp", png, "ok"},
      {"cut.png", png.substr(0, png.size() - 30), "Image decoder rejected corrupt content"},
      {"cut.jpg", jpeg.substr(0, jpeg.size() - 200), "Image decoder rejected corrupt content"},
      {"turned.jpg", make_jpeg(40, 30, false, exif_block(42)), "Invalid image EXIF orientation"},
      {"palette.bmp", make_bmp8(2, 1, 2, std::string("\x00\x09\x00\x00", 4)), "Image decoder rejected corrupt content"},
  };
  for (const auto& c : cases) {
    // The content decides the format, so PNG bytes in a .bmp file pass. Cutting 30 bytes off the
    // PNG goes past its 12-byte end chunk into the data before it.
    const auto file = dir.write(c.name, c.bytes);
    ::testing::internal::CaptureStderr();
    // Standard error is captured because decoding libraries may print there by themselves; a
    // refusal has to come back in the status alone.
    const Status status = validate_image_file(file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(message_of(status), c.expected) << c.name;
    if (!status) {
      EXPECT_EQ(status.error().causes().size(), 1u) << c.name;
    }
  }
}

TEST(ValidateImage, OpenFailuresAreIoErrors) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends,
  // so the call must return an error without waiting or reading on.
  ASSERT_EQ(::mkfifo(dir.path("pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path("zero.png"));
  for (const auto& path : {dir.path("pipe.png"), dir.path("zero.png"), dir.root(), dir.path("missing.png")}) {
    const Status status = validate_image_file(path);
    ASSERT_FALSE(status.has_value()) << path;
    EXPECT_TRUE(status.error().is_io()) << path << ": " << status.error().to_string();
  }
}

}  // namespace
}  // namespace trovex::media
