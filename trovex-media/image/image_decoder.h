// Bounded image decoding: JPEG (libjpeg-turbo), PNG (libpng), WebP (libwebp
// and its demux library) and BMP (our own), behind one interface. Every
// decoder takes its limits from the caller, refuses an image by its header
// before any pixel memory is allocated, and reports corrupt input as an error
// value: nothing here ends the process or writes to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform/fs.h"

namespace trovex::media {

enum class ImageFormat { kJpeg, kPng, kWebp, kBmp };

std::string_view image_format_name(ImageFormat format);

// One image file and the format it was found to hold: by its leading
// bytes, and by the file's extension only when those match no known format.
// Decoders read it as they go (a file is not held in memory whole, except by
// the WebP and BMP decoders, which need all of it); a decoder made from a
// source must not outlive it.
class ImageSource {
 public:
  // Opens the file without blocking (only a regular file is accepted) and
  // reads its leading bytes. I/O errors come back as they are; a file over
  // `max_file_bytes` fails with "Image file exceeds {} bytes", an unknown
  // format with "Unsupported image format". No more than the size found here
  // is ever read, even if the file grows.
  static Result<ImageSource> open(const std::filesystem::path& path, std::uint64_t max_file_bytes);
  // The same detection for bytes already in memory; `extension` is the
  // file's lower-cased extension ("" for none).
  static Result<ImageSource> from_bytes(std::string bytes, std::string_view extension);

  ImageSource(ImageSource&&) noexcept = default;
  ImageSource& operator=(ImageSource&&) noexcept = default;

  ImageFormat format() const { return format_; }
  std::uint64_t size() const { return size_; }
  // Up to `length` bytes from `offset`; fewer only at the end.
  Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t length) const;
  // The whole content.
  Result<std::string> read_all() const;

 private:
  ImageSource() = default;
  platform::UniqueFd fd_;  // a file, or
  std::string bytes_;      // bytes in memory
  std::uint64_t size_ = 0;
  ImageFormat format_ = ImageFormat::kJpeg;
};

// The format of `bytes` by their signature alone.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

struct ImageLimits {
  static constexpr std::uint32_t kDefaultMaxSide = 16'384;
  static constexpr std::uint64_t kDefaultMaxAllocBytes = 268'435'456;  // 256 MiB
  std::uint32_t max_width = kDefaultMaxSide;
  std::uint32_t max_height = kDefaultMaxSide;
  // Largest pixel buffer (and, for JPEG and animated WebP, working memory)
  // one decode may allocate.
  std::uint64_t max_alloc_bytes = kDefaultMaxAllocBytes;
};

// How decoded samples are laid out: 8 bits per sample, rows top to bottom,
// no row padding. Alpha is kept as the file gives it, never blended.
enum class PixelLayout : std::uint8_t { kGray = 1, kGrayAlpha = 2, kRgb = 3, kRgba = 4 };

inline std::uint32_t channel_count(PixelLayout layout) { return static_cast<std::uint32_t>(layout); }

struct ImageHeader {
  ImageFormat format = ImageFormat::kPng;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // What `ImageDecoder::decode` produces, and its size in bytes.
  PixelLayout layout = PixelLayout::kRgb;
  std::uint64_t decoded_bytes = 0;
  bool animated = false;  // WebP only: the first frame is decoded
};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::kRgb;
  std::vector<std::uint8_t> pixels;  // width * height * channels
};

// The dimensions from the header alone, read without the limits and without
// allocating pixel memory; decoder errors come back as errors.
Result<ImageHeader> read_image_header(const ImageSource& source);

// The EXIF orientation (1 to 8), absent when the image carries no EXIF data
// or no orientation entry. An error value means the EXIF data is there but
// cannot be read.
using ImageOrientation = std::optional<std::uint16_t>;

class ImageDecoder {
 public:
  // Reads the header under `limits`: a side over its limit or a decoded size
  // over the allocation limit is refused here, before any pixel memory.
  static Result<ImageDecoder> create(const ImageSource& source, const ImageLimits& limits);

  ImageDecoder(ImageDecoder&&) noexcept;
  ImageDecoder& operator=(ImageDecoder&&) noexcept;
  ~ImageDecoder();

  const ImageHeader& header() const;
  Result<ImageOrientation> orientation();
  // Decodes the whole image (an animation: its first frame). Only once.
  Result<DecodedImage> decode();

  class Impl;

 private:
  explicit ImageDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decoding a large JPEG at a reduced scale with libjpeg's scaled inverse DCT,
// so that its full-size pixels never exist.
struct JpegInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;  // 1 greyscale, 3 colour, 4 CMYK/YCCK
  int precision = 8;   // bits per sample
};

class ScaledJpegDecoder {
 public:
  // Reads the JPEG header; libjpeg's working memory is held to
  // `max_memory_bytes`.
  static Result<ScaledJpegDecoder> open(const ImageSource& source, std::uint64_t max_memory_bytes);

  ScaledJpegDecoder(ScaledJpegDecoder&&) noexcept;
  ScaledJpegDecoder& operator=(ScaledJpegDecoder&&) noexcept;
  ~ScaledJpegDecoder();

  const JpegInfo& info() const;
  // Chooses the smallest of the scales 1/8, 1/4, 1/2 and 1 whose output width
  // (rounded up) reaches `min_width` or whose output height reaches
  // `min_height`, and returns the output size it gives.
  Result<std::pair<std::uint32_t, std::uint32_t>> set_target(std::uint32_t min_width, std::uint32_t min_height);
  // Decodes at the chosen scale into greyscale (one component) or RGB.
  Result<DecodedImage> decode();

  struct State;

 private:
  explicit ScaledJpegDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  JpegInfo info_;
};

// Reads the orientation entry of IFD0 from a TIFF-structured EXIF block
// (starting at "II*\0" or "MM\0*", optionally after "Exif\0\0"). Every offset
// and count is checked against the block.
Result<ImageOrientation> read_exif_orientation(std::string_view exif);

}  // namespace trovex::media
