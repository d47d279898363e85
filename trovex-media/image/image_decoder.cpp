/*
 * Opens an image from a file or from memory, settles its format and passes it to the matching
 * decoder. ImageSource hides where the bytes live: its read_at() serves both cases, and read_all()
 * builds on it for files. The format is chosen once, when the source is made, and both
 * read_image_header() and ImageDecoder::create() dispatch on it. The size and memory rules that
 * decoders apply before allocating pixels are here too.
 */
#include "trovex-media/image/image_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  // Reached only by a value outside the enumeration.
  return "image";
}

// Judges by the leading bytes alone; 12 are enough for every test. WebP needs two marks, since
// RIFF is a general container and the four bytes between them hold a size. The two-letter BMP mark
// is the weakest.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ImageFormat::kPng;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::kWebp;
  if (bytes.starts_with("BM")) return ImageFormat::kBmp;
  return std::nullopt;
}

namespace {

// Compares exactly, so the extension must come in lower case and without its dot.
std::optional<ImageFormat> format_of_extension(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return ImageFormat::kJpeg;
  if (extension == "png") return ImageFormat::kPng;
  if (extension == "webp") return ImageFormat::kWebp;
  if (extension == "bmp") return ImageFormat::kBmp;
  return std::nullopt;
}

}  // namespace

Result<ImageSource> ImageSource::open(const std::filesystem::path& path, std::uint64_t max_file_bytes) {
  auto file = TROVEX_TRY(platform::open_regular_file(path, platform::FollowLinks::kYes));
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  // Refuses by the size taken at opening, before any content is read.
  if (size > max_file_bytes) return failf("Image file exceeds {} bytes", max_file_bytes);
  ImageSource source;
  source.fd_ = std::move(file.fd);
  source.size_ = size;
  char lead[12] = {};
  const std::size_t got = TROVEX_TRY(source.read_at(0, lead, sizeof lead));
  // Content goes before the name: PNG bytes in a file called x.jpg are treated as PNG. The view
  // covers only the bytes actually read, as the file may be shorter than 12.
  std::optional<ImageFormat> format = sniff_image_format(std::string_view(lead, got));
  if (!format) format = format_of_extension(file_extension(path.filename().native()));
  if (!format) return fail("Unsupported image format");
  source.format_ = *format;
  return source;
}

// Leaves `fd_` empty, which is how read_at() and read_all() know to use the string.
Result<ImageSource> ImageSource::from_bytes(std::string bytes, std::string_view extension) {
  std::optional<ImageFormat> format = sniff_image_format(bytes);
  if (!format) format = format_of_extension(extension);
  if (!format) return fail("Unsupported image format");
  ImageSource source;
  // The size must be taken before the string is moved from.
  source.size_ = bytes.size();
  source.bytes_ = std::move(bytes);
  source.format_ = *format;
  return source;
}

// Copies up to `length` bytes and returns how many, which is fewer near the end and 0 at or past
// it. With size 10, offset 8 and length 12 it returns 2. Callers must use the returned count.
Result<std::size_t> ImageSource::read_at(std::uint64_t offset, char* out, std::size_t length) const {
  if (offset >= size_) return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  if (!fd_) {
    std::memcpy(out, bytes_.data() + offset, length);
    return length;
  }
  std::size_t done = 0;
  while (done < length) {
    // pread() takes its own offset and leaves the file position alone, so reads do not depend on
    // each other. It may return less than asked, hence the loop.
    const ssize_t n = ::pread(fd_.get(), out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything; try again.
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;  // the file shrank
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::string> ImageSource::read_all() const {
  if (!fd_) return bytes_;
  std::string bytes(static_cast<std::size_t>(size_), '\0');
  const std::size_t got = TROVEX_TRY(read_at(0, bytes.data(), bytes.size()));
  // Cuts off the zero filling if the file became shorter after opening. Bytes added since then are
  // not read, because `size_` is fixed.
  bytes.resize(got);
  return bytes;
}

namespace detail {

std::uint64_t decoded_size(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  // The area fits 64 bits; four channels of it may not.
  const std::uint64_t area = std::uint64_t{width} * height;
  const std::uint64_t channels = channel_count(layout);
  // Saturates instead of wrapping, so an enormous image cannot appear small to the limit check.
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
  // The first test must come first: it keeps the subtraction from wrapping. With a limit of 100
  // and 80 bytes of pixels, 30 working bytes exceed the 20 left and are refused, without forming a
  // sum that could overflow.
  if (bytes > limits.max_alloc_bytes || working_bytes > limits.max_alloc_bytes - bytes)
    return failf("Image needs more than the decoder's memory limit of {} bytes", limits.max_alloc_bytes);
  return {};
}

}  // namespace detail

// Takes no limits, so a BMP header may come back with dimensions that create() would refuse.
Result<ImageHeader> read_image_header(const ImageSource& source) {
  switch (source.format()) {
    case ImageFormat::kJpeg: return detail::read_jpeg_header(source);
    case ImageFormat::kPng: return detail::read_png_header(source);
    case ImageFormat::kWebp: return detail::read_webp_header(source);
    case ImageFormat::kBmp: return detail::read_bmp_header(source);
  }
  return fail("Unsupported image format");
}

// These members are defined here because destroying the unique_ptr needs the complete Impl, which
// decoders.h supplies.
ImageDecoder::ImageDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImageDecoder::ImageDecoder(ImageDecoder&&) noexcept = default;
ImageDecoder& ImageDecoder::operator=(ImageDecoder&&) noexcept = default;
ImageDecoder::~ImageDecoder() = default;

Result<ImageDecoder> ImageDecoder::create(const ImageSource& source, const ImageLimits& limits) {
  // Starts as an error so that a format matching no case is reported.
  Result<std::unique_ptr<Impl>> impl = fail("Unsupported image format");
  switch (source.format()) {
    case ImageFormat::kJpeg: impl = detail::create_jpeg_decoder(source, limits); break;
    case ImageFormat::kPng: impl = detail::create_png_decoder(source, limits); break;
    case ImageFormat::kWebp: impl = detail::create_webp_decoder(source, limits); break;
    case ImageFormat::kBmp: impl = detail::create_bmp_decoder(source, limits); break;
  }
  if (!impl) return fail(std::move(impl).error());
  return ImageDecoder(std::move(*impl));
}

// These forward to the format's decoder. A moved-from ImageDecoder has a null `impl_` and must not
// be used until it is assigned again.
const ImageHeader& ImageDecoder::header() const { return impl_->header; }
Result<ImageOrientation> ImageDecoder::orientation() { return impl_->orientation(); }
Result<DecodedImage> ImageDecoder::decode() { return impl_->decode(); }

}  // namespace trovex::media
