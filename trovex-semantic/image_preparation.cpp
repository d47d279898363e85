/*
 * Turns an image file into RGB bytes whose sides are multiples of the patch side and whose area
 * fits a token budget, and encodes bytes as base64. The path runs through `prepare_image`: file
 * size and header are checked before pixels are decoded, then the image is decoded in full or, for
 * a large JPEG, at a reduced scale. Orientation is applied before the target size is computed,
 * because it can swap the sides. The result is then brought to three channels and resampled in two
 * passes using precomputed weights. The steps share no state; each hands its image to the next,
 * and failures travel back as `Result`.
 */
#include "trovex-semantic/image_preparation.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

namespace trovex {

namespace {

using media::DecodedImage;
using media::PixelLayout;

// The negated comparison also sends NaN to 0. Both range checks must precede the cast, since
// converting a double outside the 32-bit range is undefined behaviour.
std::uint32_t clamp_to_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4'294'967'295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Multiples of 48 of a floor, clamped to the 32-bit range first.
std::uint64_t patches(double side, double scale) {
  // Rounding down keeps the product of both sides within the area that the scale was derived from.
  // A side that scales to less than one patch gives 0, which `image_target_size` handles
  // separately.
  return std::uint64_t{clamp_to_u32(std::floor(side * scale / kImagePatchSide))} * kImagePatchSide;
}

// The cubic kernel with weight 1 at distance 0 and weight 0 at distances 1 and 2. It is negative
// between 1 and 2 (-0.0625 at 1.5), which sharpens edges but lets sums leave the byte range;
// `to_byte` clamps them.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// The taps of one axis: for each output index, the first source index and
// the normalised weights that follow it.
struct Taps {
  std::vector<std::uint32_t> first;
  // Fewer taps are used near the borders, where the window is cut off. Slots past the count stay
  // 0, and the resampling loops stop at the count.
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output index
  std::size_t stride = 0;
};

// Needs a nonzero target, as it divides by it. Example for 4 to 2: the ratio is 2, support 4 and
// stride 9; output 0 has its centre at 1.0, takes source indices 0 to 3, and gets weights of about
// 0.459, 0.459, 0.120 and -0.037, which add up to 1.
Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  // When shrinking, the kernel is widened by the ratio so that every source pixel contributes;
  // when enlarging it keeps its natural width of two pixels each side.
  const double filter_scale = std::max(1.0, ratio);
  const double support = 2.0 * filter_scale;
  Taps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(std::size_t{target} * taps.stride, 0.0f);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Pixel centres lie at half positions. Without the 0.5 here and in the distance below, the
    // result would be shifted against the source.
    const double center = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(source, std::floor(center + support + 0.5)));
    double total = 0;
    std::size_t n = 0;
    for (std::int64_t j = lo; j < hi && n < taps.stride; ++j, ++n) {
      w[n] = catmull_rom((static_cast<double>(j) + 0.5 - center) / filter_scale);
      total += w[n];
    }
    taps.first[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = static_cast<std::uint32_t>(n);
    // Dividing by the total keeps flat areas at their exact level, also at the borders where part
    // of the window is missing.
    for (std::size_t k = 0; k < n; ++k)
      taps.weights[i * taps.stride + k] = static_cast<float>(total != 0 ? w[k] / total : 0);
  }
  return taps;
}

std::uint8_t to_byte(float value) {
  // Rounds to nearest, with halves going to the even value in the default rounding mode. The range
  // checks come before the cast because the kernel can overshoot both 0 and 255.
  const float rounded = std::nearbyint(value);
  if (!(rounded > 0.0f)) return 0;
  if (rounded >= 255.0f) return 255;
  return static_cast<std::uint8_t>(rounded);
}

Status check_target(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fail("Invalid image dimensions/budget");
  return {};
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> image_target_size(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t token_budget) {
  if (width == 0 || height == 0 || token_budget < kMinImageTokenBudget || token_budget > kMaxImageTokenBudget)
    return fail("Invalid image dimensions/budget");
  const std::uint64_t area = std::uint64_t{token_budget} * kImagePatchSide * kImagePatchSide;
  // One scale for both sides keeps the shape. With 48-pixel patches and a budget of 100, a
  // 1000x500 image gets a scale of about 0.679, so 14 by 7 patches, or 672x336, using 98 of the
  // 100.
  const double scale = std::sqrt(static_cast<double>(area) / (static_cast<double>(width) * static_cast<double>(height)));
  std::uint64_t tw = patches(width, scale);
  std::uint64_t th = 0;
  if (tw != 0) {
    th = patches(height, scale);
  } else {
    // Thin images: at least one patch across, as many as the shape allows.
    tw = kImagePatchSide;
    // Integer division gives the whole number of patches. A 10x5000 image at a budget of 100 would
    // allow 500 patches, so the budget caps it at 100 and the height becomes 4800.
    th = std::min<std::uint64_t>(std::uint64_t{height / width} * kImagePatchSide,
                                 std::uint64_t{token_budget} * kImagePatchSide);
  }
  // The same treatment for wide images whose height scaled to less than one patch.
  if (th == 0) {
    th = kImagePatchSide;
    tw = std::min<std::uint64_t>(std::uint64_t{width / height} * kImagePatchSide,
                                 std::uint64_t{token_budget} * kImagePatchSide);
  }
  // The last guard on the result, since the side lengths come from floating-point arithmetic and
  // from the special cases above.
  if (tw < kImagePatchSide || th < kImagePatchSide || tw * th > area) return fail("Image target outside token budget");
  return std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th));
}

// Takes an EXIF orientation value; 1 and values outside 1 to 8 return the image unchanged. The
// pixel buffer must hold width times height times channels bytes.
DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::uint32_t channels = media::channel_count(image.layout);
  // Values 5 to 8 exchange rows and columns, so the output takes the source height as its width.
  const bool swaps = orientation >= 5;
  DecodedImage out;
  out.layout = image.layout;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.pixels.resize(image.pixels.size());
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    for (std::uint32_t ox = 0; ox < out.width; ++ox) {
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      // Walks the output and looks up the source pixel for each place. For value 6 on a 3x2 image
      // the output is 2x3, and its top left pixel comes from x 0, y 1, the bottom left of the
      // source.
      switch (orientation) {
        case 2: x = w - 1 - ox; y = oy; break;            // mirrored left to right
        case 3: x = w - 1 - ox; y = h - 1 - oy; break;    // turned half round
        case 4: x = ox; y = h - 1 - oy; break;            // mirrored top to bottom
        case 5: x = oy; y = ox; break;                    // transposed
        case 6: x = oy; y = h - 1 - ox; break;            // shown turned a quarter clockwise
        case 7: x = w - 1 - oy; y = h - 1 - ox; break;    // transversed
        case 8: x = w - 1 - oy; y = ox; break;            // shown turned a quarter anticlockwise
      }
      const std::size_t from = (std::size_t{y} * w + x) * channels;
      const std::size_t to = (std::size_t{oy} * out.width + ox) * channels;
      std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(from), channels,
                  out.pixels.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

// Grey is repeated into all three channels. Alpha is dropped without blending, so transparent
// pixels keep whatever colour they store.
DecodedImage to_rgb(DecodedImage image) {
  if (image.layout == PixelLayout::kRgb) return image;
  const std::uint32_t channels = media::channel_count(image.layout);
  const std::size_t count = std::size_t{image.width} * image.height;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  out.layout = PixelLayout::kRgb;
  out.pixels.resize(count * 3);
  const bool grey = image.layout == PixelLayout::kGray || image.layout == PixelLayout::kGrayAlpha;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* from = image.pixels.data() + i * channels;
    std::uint8_t* to = out.pixels.data() + i * 3;
    to[0] = from[0];
    to[1] = grey ? from[0] : from[1];
    to[2] = grey ? from[0] : from[2];
  }
  return out;
}

// Expects tightly packed RGB and nonzero sides. At equal source and target size the weights reduce
// to a single 1, so the pixels come through unchanged.
DecodedImage resize_catmull_rom(const DecodedImage& rgb, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t sw = rgb.width;
  const std::uint32_t sh = rgb.height;
  const Taps across = make_taps(sw, width);
  const Taps down = make_taps(sh, height);

  // Across first, into floats: sh rows of `width` pixels.
  std::vector<float> middle(std::size_t{sh} * width * 3);
  // The intermediate rows stay unrounded and unclamped, so overshoot can still cancel in the
  // second pass and rounding happens just once.
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = rgb.pixels.data() + std::size_t{y} * sw * 3;
    float* out = middle.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = across.weights.data() + std::size_t{x} * across.stride;
      const std::uint8_t* src = row + std::size_t{across.first[x]} * 3;
      float r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < across.count[x]; ++k) {
        r += w[k] * src[k * 3];
        g += w[k] * src[k * 3 + 1];
        b += w[k] * src[k * 3 + 2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.layout = PixelLayout::kRgb;
  out.pixels.resize(std::size_t{width} * height * 3);
  const std::size_t row_values = std::size_t{width} * 3;
  std::vector<float> sum(row_values);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = down.weights.data() + std::size_t{y} * down.stride;
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      // Adds whole weighted rows to the running sum, one source row per tap, rather than gathering
      // each output pixel down a column.
      const float* src = middle.data() + (std::size_t{down.first[y]} + k) * row_values;
      for (std::size_t i = 0; i < row_values; ++i) sum[i] += w[k] * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row_values;
    for (std::size_t i = 0; i < row_values; ++i) dst[i] = to_byte(sum[i]);
  }
  return out;
}

namespace {

// A JPEG above the full-decode size: decoded at a reduced scale that still
// reaches the requested size, then oriented.
Result<DecodedImage> decode_large_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t token_budget, const media::ImageOrientation& orientation) {
  if (width == 0 || height == 0) return fail("Invalid image dimensions/budget");
  // Uses the stored sides, because the decoder scales before orientation is applied.
  // `prepare_image` computes the final target again from the oriented result.
  const auto requested = image_target_size(width, height, token_budget);
  if (!requested) return fail("Image target outside token budget");

  const media::ImageSource source = TROVEX_TRY(media::ImageSource::open(path, kMaxImageFileBytes));
  media::ScaledJpegDecoder decoder = TROVEX_TRY_CTX(media::ScaledJpegDecoder::open(source, kMaxImageDecodeBytes),
                                                    "Cannot read scaled JPEG header");
  const media::JpegInfo& info = decoder.info();
  // The file is opened a second time here, so its sides must still match those the caller checked.
  if (info.width != width || info.height != height) return fail("JPEG changed during decoding");
  const bool grey = info.components == 1 && info.precision >= 2 && info.precision <= 8;
  const bool colour = info.components == 3 && info.precision == 8;
  if (!grey && !colour) return fail("Large JPEG requires supported RGB24 or grayscale scaled decoding");

  const auto [sw, sh] = TROVEX_TRY(decoder.set_target(requested->first, requested->second));
  // The decoder chooses the actual output size, so it is checked before memory is spent on
  // decoding.
  if (std::uint64_t{sw} * sh > kMaxImagePixels) return fail("Scaled JPEG output exceeds memory budget");
  DecodedImage image = TROVEX_TRY_CTX(decoder.decode(), "Cannot decode large JPEG with scaled IDCT");
  const std::uint64_t pixels = std::uint64_t{sw} * sh;
  // A short buffer would make the later pixel loops read past its end; a longer one is trimmed
  // below.
  if (grey && image.pixels.size() < pixels) return fail("Invalid scaled JPEG grayscale length");
  if (colour && image.pixels.size() < pixels * 3) return fail("Invalid scaled JPEG RGB length");
  image.width = sw;
  image.height = sh;
  image.layout = grey ? PixelLayout::kGray : PixelLayout::kRgb;
  image.pixels.resize(static_cast<std::size_t>(grey ? pixels : pixels * 3));
  return apply_orientation(std::move(image), orientation.value_or(1));
}

}  // namespace

// Returns tightly packed RGB rows at the target size. The limits are tested from cheapest to
// dearest: file size, header values, then decoded pixels.
Result<PreparedImage> prepare_image(const std::filesystem::path& path, std::uint32_t token_budget) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail_errno(errno);
  if (static_cast<std::uint64_t>(status.st_size) > kMaxImageFileBytes) return fail("Image file exceeds 64 MiB");

  const media::ImageSource source = TROVEX_TRY(media::ImageSource::open(path, kMaxImageFileBytes));
  const bool jpeg = source.format() == media::ImageFormat::kJpeg;
  media::ImageLimits limits;
  limits.max_width = media::ImageLimits::kDefaultMaxSide;
  limits.max_height = media::ImageLimits::kDefaultMaxSide;
  limits.max_alloc_bytes = kMaxImageDecodeBytes;
  media::ImageDecoder decoder =
      TROVEX_TRY_CTX(media::ImageDecoder::create(source, limits), "Cannot initialize bounded image decoder");
  const std::uint32_t w = decoder.header().width;
  const std::uint32_t h = decoder.header().height;
  // Widened to 64 bits first, as the product of two 32-bit sides can overflow.
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels > kMaxImagePixels || decoder.header().decoded_bytes > kMaxImageDecodeBytes)
    return fail("Decoded image exceeds memory/pixel budget");
  // Read before the branch because the large JPEG path gives up this decoder, yet still needs the
  // value.
  const media::ImageOrientation orientation =
      TROVEX_TRY_CTX(decoder.orientation(), "Cannot read image EXIF orientation");

  DecodedImage image;
  if (pixels > kFullDecodePixels) {
    if (!jpeg) {
      return fail(
          "Non-JPEG image exceeds16megapixels; bounded scaled decoding is currently available for JPEG");
    }
    { media::ImageDecoder dropped = std::move(decoder); }
    image = TROVEX_TRY(decode_large_jpeg(path, w, h, token_budget, orientation));
  } else {
    image = TROVEX_TRY_CTX(decoder.decode(), "Cannot decode supported image pixels");
    image = apply_orientation(std::move(image), orientation.value_or(1));
    // Repeats the limit on the decoded sides; the earlier test relied on the header.
    if (std::uint64_t{image.width} * image.height > kFullDecodePixels) return fail("Image exceeds 16 megapixels");
  }
  TROVEX_TRY(check_target(image.width, image.height));
  const auto [tw, th] = TROVEX_TRY(image_target_size(image.width, image.height, token_budget));

  image = to_rgb(std::move(image));
  DecodedImage resized = resize_catmull_rom(image, tw, th);
  return PreparedImage{tw, th, std::move(resized.pixels)};
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // `EVP_EncodeBlock` writes. Four bytes need 9: eight characters and the NUL.
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);
  std::size_t written = 0;
  // EVP_EncodeBlock takes an int count: encode in pieces of a multiple of 3.
  constexpr std::size_t kPiece = 3 * (1 << 20);
  // Only the last piece can have a length that is not a multiple of 3, so padding appears only at
  // the end. Each piece overwrites the NUL left by the one before.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - offset);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(n)));
  }
  // Cuts off the final NUL. Empty input skips the loop and gives an empty string.
  out.resize(written);
  return out;
}

}  // namespace trovex
