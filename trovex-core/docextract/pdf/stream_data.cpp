#include "trovex-core/docextract/pdf/stream_data.h"

#include <stdexcept>

#include <fmt/format.h>
#include <qpdf/Pipeline.hh>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/flate_filter.h"

namespace trovex::pdf {
namespace {

thread_local std::size_t t_decoded = 0;

// Collects decoded data; the cap also bounds filters other than Flate.
class CollectPipeline final : public Pipeline {
 public:
  explicit CollectPipeline(std::string& out) : Pipeline("collect", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > kPdfStreamLimit - out_.size()) {
      over_ = true;
      mark_stream_limit_hit();
      throw std::runtime_error(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
    }
    out_.append(reinterpret_cast<const char*>(data), len);
    t_decoded += len;
  }
  void finish() override {}
  bool over() const { return over_; }

 private:
  std::string& out_;
  bool over_ = false;
};

}  // namespace

std::size_t decoded_stream_bytes() { return t_decoded; }

std::expected<std::string, std::string> read_stream(QPDFObjectHandle stream) {
  std::string data;
  CollectPipeline sink(data);
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, false, false);
  } catch (const std::exception& e) {
    if (sink.over() || stream_limit_hit()) return std::unexpected(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
    return std::unexpected(std::string(e.what()));
  }
  if (sink.over() || stream_limit_hit())
    return std::unexpected(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
  if (!ok) return std::unexpected(std::string("stream data cannot be decoded"));
  return data;
}

}  // namespace trovex::pdf
