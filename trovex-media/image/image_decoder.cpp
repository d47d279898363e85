#include "trovex-media/image/image_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/platform/fs.h"
#include "base/text.h"
#include "trovex-media/image/decoders.h"

namespace trovex::media {

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kWebp: return "WebP";
    case ImageFormat::kBmp: return "BMP";
  }
  return "image";
}

std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ImageFormat::kPng;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::kWebp;
  if (bytes.starts_with("BM")) return ImageFormat::kBmp;
  return std::nullopt;
}

namespace {

std::optional<ImageFormat> format_of_extension(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return ImageFormat::kJpeg;
  if (extension == "png") return ImageFormat::kPng;
  if (extension == "webp") return ImageFormat::kWebp;
  if (extension == "bmp") return ImageFormat::kBmp;
  return std::nullopt;
}

// Reads to the end through a limit of `max_bytes` + 1, so a file that grew
// since its size was taken is still caught.
Result<std::string> read_bounded(int fd, std::uint64_t size_hint, std::uint64_t max_bytes) {
  std::string buffer;
  buffer.resize(static_cast<std::size_t>(std::min(size_hint, max_bytes) + 1));
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      if (filled > max_bytes) return failf("Image file exceeds {} bytes", max_bytes);
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() * 2, max_bytes + 1)));
    }
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return failf("Image file exceeds {} bytes", max_bytes);
  buffer.resize(filled);
  return buffer;
}

}  // namespace

Result<ImageSource> ImageSource::open(const std::filesystem::path& path, std::uint64_t max_file_bytes) {
  auto file = TROVEX_TRY(platform::open_regular_file(path, platform::FollowLinks::kYes));
  if (static_cast<std::uint64_t>(file.status.st_size) > max_file_bytes)
    return failf("Image file exceeds {} bytes", max_file_bytes);
  std::string bytes = TROVEX_TRY(read_bounded(file.fd.get(), static_cast<std::uint64_t>(file.status.st_size), max_file_bytes));
  std::string extension = file_extension(path.filename().native());
  return from_bytes(std::move(bytes), extension);
}

Result<ImageSource> ImageSource::from_bytes(std::string bytes, std::string_view extension) {
  std::optional<ImageFormat> format = sniff_image_format(bytes);
  if (!format) format = format_of_extension(extension);
  if (!format) return fail("Unsupported image format");
  return ImageSource(std::move(bytes), *format);
}

namespace detail {

std::uint64_t decoded_size(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  // The area fits 64 bits; four channels of it may not.
  const std::uint64_t area = std::uint64_t{width} * height;
  const std::uint64_t channels = channel_count(layout);
  if (area > UINT64_MAX / channels) return UINT64_MAX;
  return area * channels;
}

Status check_image_limits(std::uint32_t width, std::uint32_t height, PixelLayout layout, const ImageLimits& limits,
                          std::uint64_t working_bytes) {
  if (width == 0 || height == 0) return failf("Image has no pixels ({}x{})", width, height);
  if (width > limits.max_width || height > limits.max_height)
    return failf("Image of {}x{} pixels exceeds the decoder limit of {}x{}", width, height, limits.max_width,
                 limits.max_height);
  const std::uint64_t bytes = decoded_size(width, height, layout);
  if (bytes > limits.max_alloc_bytes || working_bytes > limits.max_alloc_bytes - bytes)
    return failf("Image needs more than the decoder's memory limit of {} bytes", limits.max_alloc_bytes);
  return {};
}

}  // namespace detail

Result<ImageHeader> read_image_header(const ImageSource& source) {
  switch (source.format()) {
    case ImageFormat::kJpeg: return detail::read_jpeg_header(source.bytes());
    case ImageFormat::kPng: return detail::read_png_header(source.bytes());
    case ImageFormat::kWebp: return detail::read_webp_header(source.bytes());
    case ImageFormat::kBmp: return detail::read_bmp_header(source.bytes());
  }
  return fail("Unsupported image format");
}

ImageDecoder::ImageDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImageDecoder::ImageDecoder(ImageDecoder&&) noexcept = default;
ImageDecoder& ImageDecoder::operator=(ImageDecoder&&) noexcept = default;
ImageDecoder::~ImageDecoder() = default;

Result<ImageDecoder> ImageDecoder::create(const ImageSource& source, const ImageLimits& limits) {
  Result<std::unique_ptr<Impl>> impl = fail("Unsupported image format");
  switch (source.format()) {
    case ImageFormat::kJpeg: impl = detail::create_jpeg_decoder(source.bytes(), limits); break;
    case ImageFormat::kPng: impl = detail::create_png_decoder(source.bytes(), limits); break;
    case ImageFormat::kWebp: impl = detail::create_webp_decoder(source.bytes(), limits); break;
    case ImageFormat::kBmp: impl = detail::create_bmp_decoder(source.bytes(), limits); break;
  }
  if (!impl) return fail(std::move(impl).error());
  return ImageDecoder(std::move(*impl));
}

const ImageHeader& ImageDecoder::header() const { return impl_->header; }
Result<ImageOrientation> ImageDecoder::orientation() { return impl_->orientation(); }
Result<DecodedImage> ImageDecoder::decode() { return impl_->decode(); }

}  // namespace trovex::media
