// PNG through libpng's full API: the simplified API blends alpha, and only
// the full one takes user limits. libpng reports a fatal error through its
// error function, which must not return: ours records the message and
// longjmps to the setjmp of the calling step (each such step is a function
// whose frame holds no object with a destructor). Warnings are dropped.
#include <csetjmp>
#include <algorithm>
#include <cstring>
#include <vector>

#include <png.h>

#include "trovex-media/image/decoders.h"

namespace trovex::media {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1A\n";

constexpr std::size_t kReadUnit = 65'536;

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const ImageSource* source = nullptr;
  std::uint64_t offset = 0;  // of the buffer's end in the source
  std::vector<char> buffer = std::vector<char>(kReadUnit);
  std::size_t buffered = 0;
  std::size_t used = 0;
  char message[256] = {};
  bool read_image = false;

  PngState() = default;
  PngState(const PngState&) = delete;
  PngState& operator=(const PngState&) = delete;
  ~PngState() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
  std::string error() const { return message[0] != '\0' ? message : "PNG decoder failed"; }
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "PNG decoder failed");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Refills the buffer: false with the message set on a read error or at the
// end of the data.
bool refill(PngState* state) {
  auto read = state->source->read_at(state->offset, state->buffer.data(), state->buffer.size());
  if (!read) {
    std::snprintf(state->message, sizeof state->message, "%s", read.error().to_string().c_str());
    return false;
  }
  if (*read == 0) {
    std::snprintf(state->message, sizeof state->message, "PNG data ended early");
    return false;
  }
  state->offset += *read;
  state->buffered = *read;
  state->used = 0;
  return true;
}

// png_error longjmps: no object with a destructor is live in this frame.
void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  while (length > 0) {
    if (state->used == state->buffered && !refill(state)) png_error(png, state->message);
    const std::size_t take = std::min(length, state->buffered - state->used);
    std::memcpy(out, state->buffer.data() + state->used, take);
    state->used += take;
    out += take;
    length -= take;
  }
}

bool png_open(PngState* s, const ImageLimits* limits) {
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, on_error, on_warning);
  if (s->png == nullptr) {
    std::snprintf(s->message, sizeof s->message, "Cannot create the PNG decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(s->png))) return false;
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) png_error(s->png, "Cannot create the PNG decoder");
  png_set_user_limits(s->png, limits->max_width, limits->max_height);
  png_set_chunk_malloc_max(s->png, static_cast<png_alloc_size_t>(limits->max_alloc_bytes));
  png_set_read_fn(s->png, s, read_bytes);
  // Of the ancillary chunks only transparency (kept by libpng regardless)
  // and eXIf are read; the rest are skipped unread. Text and profile chunks
  // inflate far beyond their size and would be held until the end.
  static constexpr png_byte kExif[] = "eXIf";
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_AS_DEFAULT, kExif, 1);
  png_read_info(s->png, s->info);
  // 8 bits per sample, palettes and transparency expanded to colour and
  // alpha, grey kept grey; interlaced images come out whole.
  png_set_expand(s->png);
  png_set_strip_16(s->png);
  png_set_packing(s->png);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  return true;
}

bool png_decode(PngState* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  s->read_image = true;
  png_read_image(s->png, rows);
  png_read_end(s->png, nullptr);
  return true;
}

bool png_exif(PngState* s, png_bytep* data, png_uint_32* size) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  *size = 0;
  *data = nullptr;
  if (png_get_valid(s->png, s->info, PNG_INFO_eXIf) == 0) return true;
  png_get_eXIf_1(s->png, s->info, size, data);
  return true;
}

PixelLayout layout_of(png_byte channels) {
  switch (channels) {
    case 1: return PixelLayout::kGray;
    case 2: return PixelLayout::kGrayAlpha;
    case 3: return PixelLayout::kRgb;
    default: return PixelLayout::kRgba;
  }
}

class PngDecoder final : public ImageDecoder::Impl {
 public:
  explicit PngDecoder(std::unique_ptr<PngState> state) : state_(std::move(state)) {}

  Result<ImageOrientation> orientation() override {
    png_bytep data = nullptr;
    png_uint_32 size = 0;
    if (!png_exif(state_.get(), &data, &size)) return fail(state_->error());
    if (data == nullptr || size == 0) return ImageOrientation();
    return read_exif_orientation(std::string_view(reinterpret_cast<const char*>(data), size));
  }

  Result<DecodedImage> decode() override {
    if (state_->read_image) return fail("PNG was already decoded");
    DecodedImage image;
    image.width = header.width;
    image.height = header.height;
    image.layout = header.layout;
    const std::size_t stride = std::size_t{image.width} * channel_count(image.layout);
    if (png_get_rowbytes(state_->png, state_->info) != stride) return fail("PNG row size does not match its header");
    image.pixels.resize(static_cast<std::size_t>(header.decoded_bytes));
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + y * stride;
    if (!png_decode(state_.get(), rows.data())) return fail(state_->error());
    return image;
  }

 private:
  std::unique_ptr<PngState> state_;
};

std::uint32_t be32(std::string_view bytes, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

namespace detail {

// The header is the IHDR chunk, which must come first: its sides are read
// without libpng, so a file holding nothing more still reports its size.
Result<ImageHeader> read_png_header(const ImageSource& source) {
  char lead[33] = {};
  const std::size_t got = TROVEX_TRY(source.read_at(0, lead, sizeof lead));
  const std::string_view bytes(lead, got);
  if (bytes.size() < 33 || !bytes.starts_with(kSignature) || be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR")
    return fail("PNG header is missing or damaged");
  ImageHeader header;
  header.format = ImageFormat::kPng;
  header.width = be32(bytes, 16);
  header.height = be32(bytes, 20);
  const auto color_type = static_cast<unsigned char>(bytes[25]);
  // Colour type bit 1: colour; bit 2: alpha (tRNS may add alpha later).
  const bool colour = (color_type & 2) != 0;
  const bool alpha = (color_type & 4) != 0;
  header.layout = colour ? (alpha ? PixelLayout::kRgba : PixelLayout::kRgb)
                         : (alpha ? PixelLayout::kGrayAlpha : PixelLayout::kGray);
  header.decoded_bytes = decoded_size(header.width, header.height, header.layout);
  return header;
}

Result<std::unique_ptr<ImageDecoder::Impl>> create_png_decoder(const ImageSource& source, const ImageLimits& limits) {
  auto state = std::make_unique<PngState>();
  state->source = &source;
  if (!png_open(state.get(), &limits)) return fail(state->error());
  ImageHeader header;
  header.format = ImageFormat::kPng;
  header.width = png_get_image_width(state->png, state->info);
  header.height = png_get_image_height(state->png, state->info);
  header.layout = layout_of(png_get_channels(state->png, state->info));
  header.decoded_bytes = decoded_size(header.width, header.height, header.layout);
  TROVEX_TRY(check_image_limits(header.width, header.height, header.layout, limits));
  auto decoder = std::make_unique<PngDecoder>(std::move(state));
  decoder->header = header;
  return std::unique_ptr<ImageDecoder::Impl>(std::move(decoder));
}

}  // namespace detail
}  // namespace trovex::media
