/*
 * Checks an image in steps of rising cost: file size from metadata, sides and pixel count from the
 * header, then a full decode under side and memory limits. The first step that fails ends the
 * check with its error.
 */
#include "trovex-media/image_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "trovex-media/image/image_decoder.h"

namespace trovex::media {

Status validate_image_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kImageMaxFileBytes) return fail("Image exceeds 64 MiB");
  {
    const ImageSource source = TROVEX_TRY(ImageSource::open(path, kImageMaxFileBytes));
    const ImageHeader header = TROVEX_TRY(read_image_header(source));
    // Each side first, so that the area below cannot overflow.
    if (header.width > kImageMaxSide || header.height > kImageMaxSide ||
        std::uint64_t{header.width} * header.height > kImageMaxPixels)
      return fail("Image exceeds 16M pixels");
  }
  // Opened afresh, because the source used for the header ended with its block.
  const ImageSource source = TROVEX_TRY(ImageSource::open(path, kImageMaxFileBytes));
  ImageDecoder decoder = TROVEX_TRY(
      ImageDecoder::create(source, ImageLimits{kImageMaxSide, kImageMaxSide, kImageMaxDecoderBytes}));
  TROVEX_TRY_CTX(decoder.orientation(), "Invalid image EXIF orientation");
  TROVEX_TRY_CTX(decoder.decode(), "Image decoder rejected corrupt content");
  return {};
}

}  // namespace trovex::media
