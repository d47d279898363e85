// WebP through libwebp; the demux library finds the EXIF chunk and
// composites the first frame of an animation onto its canvas.
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "trovex-media/image/decoders.h"

namespace trovex::media {

namespace {

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP decoder was given an invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP bitstream is corrupt";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP uses an unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding was suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data ended early";
    default: return "WebP decoder failed";
  }
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct AnimDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Wraps the bytes without copying them, so they must outlive whatever libwebp builds on the
// result.
WebPData data_of(std::string_view bytes) {
  return WebPData{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

Result<WebPBitstreamFeatures> features_of(std::string_view bytes) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return fail(status_text(status));
  return features;
}

// Holds the whole file in memory together with a demuxer over it. The header must be filled in
// before decode is called, since sides, layout and buffer size are taken from it.
class WebpDecoder final : public ImageDecoder::Impl {
 public:
  // The demuxer points into `bytes`, which the decoder owns.
  WebpDecoder(std::unique_ptr<std::string> bytes, std::unique_ptr<WebPDemuxer, DemuxDeleter> demux)
      : owned_(std::move(bytes)), bytes_(*owned_), demux_(std::move(demux)) {}

  Result<ImageOrientation> orientation() override {
    // Without the flag, or with the flag but no chunk, the orientation is absent and that is no
    // error. A chunk that is present but damaged gives the error of read_exif_orientation.
    if ((WebPDemuxGetI(demux_.get(), WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) == 0) return ImageOrientation();
    WebPChunkIterator chunk{};
    if (!WebPDemuxGetChunk(demux_.get(), "EXIF", 1, &chunk)) return ImageOrientation();
    std::string_view exif(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    auto result = read_exif_orientation(exif);
    // Released after the block has been parsed, as the view refers to data obtained through the
    // iterator.
    WebPDemuxReleaseChunkIterator(&chunk);
    return result;
  }

  // Works once. The mark is set before any work, so a failed decode cannot be repeated either.
  Result<DecodedImage> decode() override {
    if (decoded_) return fail("WebP was already decoded");
    decoded_ = true;
    DecodedImage image;
    image.width = header.width;
    image.height = header.height;
    image.layout = header.layout;
    if (header.animated) {
      // The first frame as shown: composited onto the canvas.
      WebPAnimDecoderOptions options;
      if (!WebPAnimDecoderOptionsInit(&options)) return fail("WebP decoder version mismatch");
      // Matches header_of, which reports animations as RGBA; otherwise decoded_bytes would not be
      // the size of the frame copied below.
      options.color_mode = MODE_RGBA;
      options.use_threads = 0;
      const WebPData data = data_of(bytes_);
      std::unique_ptr<WebPAnimDecoder, AnimDeleter> anim(WebPAnimDecoderNew(&data, &options));
      if (!anim) return fail("WebP animation is corrupt");
      std::uint8_t* frame = nullptr;
      int timestamp = 0;
      if (!WebPAnimDecoderHasMoreFrames(anim.get()) || !WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp))
        return fail("WebP animation has no decodable first frame");
      // The frame buffer belongs to the animation decoder and goes away with it on return, so the
      // pixels are copied out.
      image.pixels.assign(frame, frame + header.decoded_bytes);
      return image;
    }
    image.pixels.resize(static_cast<std::size_t>(header.decoded_bytes));
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes_.data());
    // Rows are packed without padding: 10 pixels of RGBA make a stride of 40 bytes.
    const int stride = static_cast<int>(header.width * channel_count(header.layout));
    const std::uint8_t* out =
        header.layout == PixelLayout::kRgba
            ? WebPDecodeRGBAInto(in, bytes_.size(), image.pixels.data(), image.pixels.size(), stride)
            : WebPDecodeRGBInto(in, bytes_.size(), image.pixels.data(), image.pixels.size(), stride);
    if (out == nullptr) return fail("WebP bitstream is corrupt");
    return image;
  }

 private:
  // The order of these members matters: bytes_ is initialised from *owned_, and members are
  // destroyed in reverse, so the demuxer goes before the bytes it points into.
  std::unique_ptr<std::string> owned_;
  std::string_view bytes_;
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux_;
  bool decoded_ = false;
};

Result<ImageHeader> header_of(std::string_view bytes) {
  const WebPBitstreamFeatures features = TROVEX_TRY(features_of(bytes));
  ImageHeader header;
  header.format = ImageFormat::kWebp;
  header.width = static_cast<std::uint32_t>(features.width);
  header.height = static_cast<std::uint32_t>(features.height);
  header.animated = features.has_animation != 0;
  // An animation counts as RGBA even when its features show no alpha, because its first frame may
  // leave parts of the canvas transparent.
  header.layout = features.has_alpha || header.animated ? PixelLayout::kRgba : PixelLayout::kRgb;
  header.decoded_bytes = detail::decoded_size(header.width, header.height, header.layout);
  return header;
}

}  // namespace

namespace detail {

// The features come from the leading bytes; an image whose first frame
// follows large metadata needs them all.
Result<ImageHeader> read_webp_header(const ImageSource& source) {
  constexpr std::size_t kLead = 65'536;
  std::string lead(kLead, '\0');
  // Cut to the number of bytes actually read, so a short file is not followed by zeros that look
  // like data.
  lead.resize(TROVEX_TRY(source.read_at(0, lead.data(), lead.size())));
  // Reading the rest is worth it only if the lead was filled and the file goes on. Other errors
  // than missing data are left for header_of to report from the lead.
  if (lead.size() == kLead && source.size() > kLead) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(lead.data()), lead.size(), &features) ==
        VP8_STATUS_NOT_ENOUGH_DATA)
      lead = TROVEX_TRY(source.read_all());
  }
  return header_of(lead);
}

// Checks the limits after parsing the container but before any pixels are decoded. The compressed
// file itself is in memory by then.
Result<std::unique_ptr<ImageDecoder::Impl>> create_webp_decoder(const ImageSource& source, const ImageLimits& limits) {
  // The string lives on the heap so that its address stays the same when ownership moves into the
  // decoder; moving a plain string could relocate short contents and leave the demuxer pointing at
  // the old place.
  auto bytes = std::make_unique<std::string>(TROVEX_TRY(source.read_all()));
  ImageHeader header = TROVEX_TRY(header_of(*bytes));
  const WebPData data = data_of(*bytes);
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
  if (!demux) return fail("WebP container is corrupt");
  // The canvas decides the size of an animation.
  header.width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  header.height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  // Computed again, since the value from header_of belongs to the sides just replaced.
  header.decoded_bytes = decoded_size(header.width, header.height, header.layout);
  // An animation is composited in libwebp's own two canvases, then copied.
  const std::uint64_t working = header.animated ? 2 * header.decoded_bytes : 0;
  TROVEX_TRY(check_image_limits(header.width, header.height, header.layout, limits, working));
  auto decoder = std::make_unique<WebpDecoder>(std::move(bytes), std::move(demux));
  decoder->header = header;
  return std::unique_ptr<ImageDecoder::Impl>(std::move(decoder));
}

}  // namespace detail
}  // namespace trovex::media
