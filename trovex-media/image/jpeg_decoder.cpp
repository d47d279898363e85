// JPEG through libjpeg-turbo's libjpeg API. libjpeg reports a fatal error by
// calling error_exit, which by default prints and ends the process: ours
// records the message and longjmps back to the setjmp of the calling step.
// Every step that calls into libjpeg is a function of its own whose frame
// holds no object with a destructor, since longjmp skips destructors.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "trovex-media/image/decoders.h"

namespace trovex::media {

namespace {

constexpr int kMaxScans = 1000;  // a progressive file with more is hostile

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped, except that data ending early
// (libjpeg then pads the image with grey) is corruption, not a warning.
void emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) error_exit(cinfo);
}

void output_message(j_common_ptr) {}

void progress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
      auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
      std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans", kMaxScans);
      std::longjmp(err->jump, 1);
    }
  }
}

}  // namespace

constexpr std::size_t kReadUnit = 65'536;

// Feeds libjpeg from the image source in 64 KiB units.
struct SourceManager {
  jpeg_source_mgr base{};
  const ImageSource* source = nullptr;
  std::uint64_t offset = 0;
  JOCTET buffer[kReadUnit];
};

// libjpeg state on the heap, so that its address is stable across moves.
struct ScaledJpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  jpeg_progress_mgr progress_mgr{};
  SourceManager input;
  bool created = false;
  bool started = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  std::string message() const { return err.message; }
};

namespace {

using JpegState = ScaledJpegDecoder::State;

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

// Reads the next unit into the buffer: its size, 0 at the end, or -1 with
// the message set on a read error.
long read_next(SourceManager* input, JpegErrorManager* err) {
  auto read = input->source->read_at(input->offset, reinterpret_cast<char*>(input->buffer), kReadUnit);
  if (!read) {
    std::snprintf(err->message, sizeof err->message, "%s", read.error().to_string().c_str());
    return -1;
  }
  return static_cast<long>(*read);
}

// Calls into libjpeg may longjmp from here: no object with a destructor is
// live in this frame.
boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* input = reinterpret_cast<SourceManager*>(cinfo->src);
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  long got = read_next(input, err);
  if (got < 0) std::longjmp(err->jump, 1);
  if (got == 0) {
    // Data ended early: libjpeg's own remedy, a fake end marker, with the
    // warning that emit_message turns into an error.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    input->buffer[0] = 0xFF;
    input->buffer[1] = JPEG_EOI;
    got = 2;
  }
  input->offset += static_cast<std::uint64_t>(got);
  input->base.next_input_byte = input->buffer;
  input->base.bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  auto* input = reinterpret_cast<SourceManager*>(cinfo->src);
  if (count <= 0) return;
  const auto skip = static_cast<std::size_t>(count);
  if (skip <= input->base.bytes_in_buffer) {
    input->base.next_input_byte += skip;
    input->base.bytes_in_buffer -= skip;
    return;
  }
  input->offset += skip - input->base.bytes_in_buffer;
  input->base.bytes_in_buffer = 0;
}

// Creates the decompressor over the bytes and reads the header, keeping the
// APP1 markers (EXIF) when asked.
bool jpeg_open(JpegState* s, std::uint64_t max_memory, bool keep_app1) {
  s->cinfo.err = jpeg_std_error(&s->err.base);
  s->err.base.error_exit = error_exit;
  s->err.base.emit_message = emit_message;
  s->err.base.output_message = output_message;
  if (setjmp(s->err.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  s->cinfo.mem->max_memory_to_use = static_cast<long>(max_memory);
  s->progress_mgr.progress_monitor = progress;
  s->cinfo.progress = &s->progress_mgr;
  s->input.base.init_source = init_source;
  s->input.base.fill_input_buffer = fill_input_buffer;
  s->input.base.skip_input_data = skip_input_data;
  s->input.base.resync_to_restart = jpeg_resync_to_restart;
  s->input.base.term_source = term_source;
  s->cinfo.src = &s->input.base;
  if (keep_app1) jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

bool jpeg_calc(JpegState* s) {
  if (setjmp(s->err.jump)) return false;
  jpeg_calc_output_dimensions(&s->cinfo);
  return true;
}

bool jpeg_start(JpegState* s) {
  if (setjmp(s->err.jump)) return false;
  jpeg_start_decompress(&s->cinfo);
  s->started = true;
  return true;
}

bool jpeg_read_rows(JpegState* s, unsigned char* out, std::size_t stride) {
  if (setjmp(s->err.jump)) return false;
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW row = out + std::size_t{s->cinfo.output_scanline} * stride;
    if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1) {
      std::snprintf(s->err.message, sizeof s->err.message, "JPEG data ended before the last row");
      return false;
    }
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

Result<std::unique_ptr<JpegState>> open_state(const ImageSource& source, std::uint64_t max_memory, bool keep_app1) {
  auto state = std::make_unique<JpegState>();
  state->input.source = &source;
  if (!jpeg_open(state.get(), max_memory, keep_app1)) return fail(state->message());
  return state;
}

// Grey stays grey; everything else comes out as RGB, CMYK through our own
// conversion (libjpeg has none).
J_COLOR_SPACE output_space(const jpeg_decompress_struct& cinfo) {
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: return JCS_GRAYSCALE;
    case JCS_CMYK:
    case JCS_YCCK: return JCS_CMYK;
    default: return JCS_RGB;
  }
}

// Decodes at the state's current output settings.
Result<DecodedImage> decode_rows(JpegState& s, std::uint64_t max_alloc) {
  if (!jpeg_start(&s)) return fail(s.message());
  const auto& c = s.cinfo;
  const bool cmyk = c.out_color_space == JCS_CMYK;
  const std::uint32_t components = static_cast<std::uint32_t>(c.output_components);
  const std::uint64_t bytes = std::uint64_t{c.output_width} * c.output_height * components;
  if (bytes > max_alloc) return failf("Image needs more than the decoder's memory limit of {} bytes", max_alloc);
  DecodedImage image;
  image.width = c.output_width;
  image.height = c.output_height;
  image.layout = components == 1 ? PixelLayout::kGray : PixelLayout::kRgb;
  image.pixels.resize(static_cast<std::size_t>(bytes));
  if (!jpeg_read_rows(&s, image.pixels.data(), std::size_t{c.output_width} * components)) return fail(s.message());
  if (cmyk) {
    // Adobe writes CMYK inverted (0 = full ink); others write it plain.
    const bool inverted = c.saw_Adobe_marker;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* in = &image.pixels[i * 4];
      unsigned cy = in[0], m = in[1], y = in[2], k = in[3];
      if (!inverted) cy = 255 - cy, m = 255 - m, y = 255 - y, k = 255 - k;
      image.pixels[i * 3] = static_cast<std::uint8_t>(cy * k / 255);
      image.pixels[i * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
      image.pixels[i * 3 + 2] = static_cast<std::uint8_t>(y * k / 255);
    }
    image.pixels.resize(pixels * 3);
    image.pixels.shrink_to_fit();
  }
  return image;
}

class JpegDecoder final : public ImageDecoder::Impl {
 public:
  JpegDecoder(std::unique_ptr<JpegState> state, std::uint64_t max_alloc)
      : state_(std::move(state)), max_alloc_(max_alloc) {}

  Result<ImageOrientation> orientation() override {
    for (jpeg_saved_marker_ptr m = state_->cinfo.marker_list; m != nullptr; m = m->next) {
      if (m->marker != JPEG_APP0 + 1) continue;
      std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
      if (!data.starts_with(std::string_view("Exif\0\0", 6))) continue;  // XMP and others
      return read_exif_orientation(data);
    }
    return ImageOrientation();
  }

  Result<DecodedImage> decode() override {
    if (state_->started) return fail("JPEG was already decoded");
    return decode_rows(*state_, max_alloc_);
  }

 private:
  std::unique_ptr<JpegState> state_;
  std::uint64_t max_alloc_;
};

}  // namespace

namespace detail {

Result<ImageHeader> read_jpeg_header(const ImageSource& source) {
  auto state = TROVEX_TRY(open_state(source, ImageLimits::kDefaultMaxAllocBytes, false));
  ImageHeader header;
  header.format = ImageFormat::kJpeg;
  header.width = state->cinfo.image_width;
  header.height = state->cinfo.image_height;
  header.layout = output_space(state->cinfo) == JCS_GRAYSCALE ? PixelLayout::kGray : PixelLayout::kRgb;
  header.decoded_bytes = decoded_size(header.width, header.height, header.layout);
  return header;
}

Result<std::unique_ptr<ImageDecoder::Impl>> create_jpeg_decoder(const ImageSource& source, const ImageLimits& limits) {
  auto state = TROVEX_TRY(open_state(source, limits.max_alloc_bytes, true));
  auto& c = state->cinfo;
  c.out_color_space = output_space(c);
  if (!jpeg_calc(state.get())) return fail(state->message());
  ImageHeader header;
  header.format = ImageFormat::kJpeg;
  header.width = c.image_width;
  header.height = c.image_height;
  header.layout = c.out_color_space == JCS_GRAYSCALE ? PixelLayout::kGray : PixelLayout::kRgb;
  header.decoded_bytes = decoded_size(header.width, header.height, header.layout);
  // CMYK is decoded four samples wide before it is converted.
  const PixelLayout working = c.out_color_space == JCS_CMYK ? PixelLayout::kRgba : header.layout;
  TROVEX_TRY(check_image_limits(header.width, header.height, working, limits));
  auto decoder = std::make_unique<JpegDecoder>(std::move(state), limits.max_alloc_bytes);
  decoder->header = header;
  return std::unique_ptr<ImageDecoder::Impl>(std::move(decoder));
}

}  // namespace detail

ScaledJpegDecoder::ScaledJpegDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScaledJpegDecoder::ScaledJpegDecoder(ScaledJpegDecoder&&) noexcept = default;
ScaledJpegDecoder& ScaledJpegDecoder::operator=(ScaledJpegDecoder&&) noexcept = default;
ScaledJpegDecoder::~ScaledJpegDecoder() = default;

Result<ScaledJpegDecoder> ScaledJpegDecoder::open(const ImageSource& source, std::uint64_t max_memory_bytes) {
  if (source.format() != ImageFormat::kJpeg) return fail("Image is not a JPEG");
  auto state = TROVEX_TRY(open_state(source, max_memory_bytes, false));
  ScaledJpegDecoder decoder(std::move(state));
  const auto& c = decoder.state_->cinfo;
  decoder.info_ = JpegInfo{c.image_width, c.image_height, c.num_components, c.data_precision};
  return decoder;
}

const JpegInfo& ScaledJpegDecoder::info() const { return info_; }

Result<std::pair<std::uint32_t, std::uint32_t>> ScaledJpegDecoder::set_target(std::uint32_t min_width,
                                                                              std::uint32_t min_height) {
  auto& c = state_->cinfo;
  if (state_->started) return fail("JPEG was already decoded");
  c.out_color_space = output_space(c);
  unsigned denom = 1;
  for (unsigned d : {8u, 4u, 2u}) {
    // libjpeg rounds the scaled size up.
    const std::uint64_t w = (std::uint64_t{c.image_width} + d - 1) / d;
    const std::uint64_t h = (std::uint64_t{c.image_height} + d - 1) / d;
    if (w >= min_width || h >= min_height) {
      denom = d;
      break;
    }
  }
  c.scale_num = 1;
  c.scale_denom = denom;
  if (!jpeg_calc(state_.get())) return fail(state_->message());
  return std::pair<std::uint32_t, std::uint32_t>(c.output_width, c.output_height);
}

Result<DecodedImage> ScaledJpegDecoder::decode() {
  if (state_->started) return fail("JPEG was already decoded");
  return decode_rows(*state_, static_cast<std::uint64_t>(state_->cinfo.mem->max_memory_to_use));
}

}  // namespace trovex::media
