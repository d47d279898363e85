#include "trovex-core/docextract/pdf/stream_data.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/flate_filter.h"

namespace trovex::pdf {
namespace {

thread_local std::size_t t_decoded = 0;

// Thrown by the pipeline to stop a decoder it does not drive once the data
// holds its marker or its size.
struct MarkerReached final : std::exception {
  const char* what() const noexcept override { return "marker reached"; }
};

// What ends a read before the stream's end: a marker the data then ends
// with, or a size it is cut to.
struct Stop {
  std::string_view marker{};
  std::size_t size = kPdfStreamLimit + 1;
  bool early() const { return !marker.empty() || size <= kPdfStreamLimit; }
};

// Collects decoded data; the cap also bounds filters other than Flate.
class CollectPipeline final : public Pipeline {
 public:
  CollectPipeline(std::string& out, Stop stop, bool throw_at_marker)
      : Pipeline("collect", nullptr), out_(out), marker_(stop.marker), size_(stop.size),
        throw_at_marker_(throw_at_marker) {}
  void write(unsigned char const* data, size_t len) override {
    if (reached_) return;
    const bool last = len >= size_ - out_.size();
    if (last) len = size_ - out_.size();
    if (len > kPdfStreamLimit - out_.size()) {
      over_ = true;
      mark_stream_limit_hit();
      throw std::runtime_error(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
    }
    const std::size_t before = out_.size();
    out_.append(reinterpret_cast<const char*>(data), len);
    t_decoded += len;
    if (last) {
      reached_ = true;
      if (throw_at_marker_) throw MarkerReached();
      return;
    }
    if (marker_.empty()) return;
    // The marker may straddle two writes.
    const std::size_t from = before >= marker_.size() ? before - marker_.size() + 1 : 0;
    if (const std::size_t at = out_.find(marker_, from); at != std::string::npos) {
      out_.resize(at + marker_.size());
      reached_ = true;
      if (throw_at_marker_) throw MarkerReached();
    }
  }
  void finish() override {}
  bool over() const { return over_; }
  bool reached() const { return reached_; }

 private:
  std::string& out_;
  std::string_view marker_;
  std::size_t size_;
  bool throw_at_marker_;
  bool over_ = false;
  bool reached_ = false;
};

// A stream compressed with Flate alone, without predictors.
bool plain_flate(QPDFObjectHandle stream) {
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
  if (!filter.isName() || filter.getName() != "/FlateDecode") return false;
  QPDFObjectHandle parms = dict.getKey("/DecodeParms");
  if (parms.isArray() && parms.getArrayNItems() == 1) parms = parms.getArrayItem(0);
  return parms.isNull() || (parms.isDictionary() && parms.getKeys().empty());
}

// Hands the raw data on to the decoder a little at a time and stops the
// reading once the decoded data holds the marker or the size, so that
// neither the decoder nor the reading of a long raw stream runs far past it.
class StepPipeline final : public Pipeline {
 public:
  static constexpr std::size_t kStep = 1024;
  StepPipeline(Pipeline* next, const CollectPipeline& sink) : Pipeline("step", next), sink_(sink) {}
  void write(unsigned char const* data, size_t len) override {
    for (std::size_t at = 0; at < len && !sink_.reached(); at += kStep) getNext()->write(data + at, std::min(kStep, len - at));
    if (sink_.reached()) throw MarkerReached();
  }
  void finish() override {
    if (!sink_.reached()) getNext()->finish();
  }

 private:
  const CollectPipeline& sink_;
};

// Inflates a plain Flate stream a little input at a time until the read
// stops: the decoder otherwise fills a large buffer at once.
std::expected<std::string, std::string> inflate_through(QPDFObjectHandle stream, Stop stop) {
  std::string data;
  CollectPipeline sink(data, stop, false);
  bool ok = false;
  try {
    Pl_Flate inflate("inflate", &sink, Pl_Flate::a_inflate);
    StepPipeline steps(&inflate, sink);
    // The raw data, piped as it is read: the stop at the marker is no
    // damage to warn of. This form of the call tells whether the piping
    // succeeded; the one without `filtered` tells only whether it decoded,
    // which it never does here.
    bool filtered = false;
    ok = stream.pipeStreamData(&steps, &filtered, 0, qpdf_dl_none, true, false);
  } catch (const std::exception& e) {
    if (sink.reached()) return data;
    if (sink.over()) return std::unexpected(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
    return std::unexpected(std::string(e.what()));
  }
  if (sink.reached()) return data;
  if (sink.over()) return std::unexpected(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
  if (!ok) return std::unexpected(std::string("stream data cannot be decoded"));
  return data;
}

std::expected<std::string, std::string> read_until(QPDFObjectHandle stream, Stop stop) {
  if (stop.early() && plain_flate(stream)) return inflate_through(stream, stop);
  std::string data;
  CollectPipeline sink(data, stop, true);
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, false, false);
  } catch (const std::exception& e) {
    if (sink.reached() && !stream_limit_hit()) return data;
    if (sink.over() || stream_limit_hit()) return std::unexpected(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
    return std::unexpected(std::string(e.what()));
  }
  if (sink.over() || stream_limit_hit())
    return std::unexpected(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit));
  if (sink.reached()) return data;
  if (!ok) return std::unexpected(std::string("stream data cannot be decoded"));
  return data;
}

}  // namespace

std::size_t decoded_stream_bytes() { return t_decoded; }

std::expected<std::string, std::string> read_stream_through(QPDFObjectHandle stream, std::string_view marker) {
  return read_until(stream, {.marker = marker});
}

std::expected<std::string, std::string> read_stream_head(QPDFObjectHandle stream, std::size_t size) {
  return read_until(stream, {.size = size});
}

std::expected<std::string, std::string> read_stream(QPDFObjectHandle stream) { return read_until(stream, {}); }

}  // namespace trovex::pdf
