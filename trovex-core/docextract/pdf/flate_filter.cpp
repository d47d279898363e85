#include "trovex-core/docextract/pdf/flate_filter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFStreamFilter.hh>

#include "trovex-core/docextract/extract_document.h"

namespace trovex::pdf {
namespace {

thread_local bool t_limit_hit = false;

// Passes at most `limit` bytes on; the first byte beyond fails the stream.
class CappedPipeline final : public Pipeline {
 public:
  CappedPipeline(Pipeline* next, std::size_t limit) : Pipeline("capped inflate", next), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > limit_ - total_) {
      t_limit_hit = true;
      throw std::runtime_error(fmt::format("stream data exceeds {} bytes", limit_));
    }
    total_ += len;
    getNext()->write(data, len);
  }
  void finish() override { getNext()->finish(); }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
};

struct PredictorParams {
  int predictor = 1;
  int colors = 1;
  int bits = 8;
  int columns = 1;
  std::size_t row_bytes() const {
    return (static_cast<std::size_t>(colors) * bits * columns + 7) / 8;
  }
  std::size_t pixel_bytes() const {
    std::size_t b = (static_cast<std::size_t>(colors) * bits + 7) / 8;
    return b == 0 ? 1 : b;
  }
};

// PNG row filters (predictors 10..15: each row names its own filter).
class PngPipeline final : public Pipeline {
 public:
  PngPipeline(Pipeline* next, const PredictorParams& params)
      : Pipeline("png predictor", next),
        row_(params.row_bytes() + 1),
        prev_(params.row_bytes(), 0),
        bpp_(params.pixel_bytes()) {}
  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len; ++i) {
      row_[filled_++] = data[i];
      if (filled_ == row_.size()) flush_row();
    }
  }
  void finish() override {
    if (filled_ > 1) {  // a short last row: keep what it holds
      row_.resize(filled_);
      prev_.resize(filled_ - 1);
      flush_row();
    }
    getNext()->finish();
  }

 private:
  void flush_row() {
    const unsigned type = row_[0];
    unsigned char* cur = row_.data() + 1;
    const std::size_t n = row_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned left = i >= bpp_ ? cur[i - bpp_] : 0;
      const unsigned up = prev_[i];
      const unsigned upleft = i >= bpp_ ? prev_[i - bpp_] : 0;
      unsigned add = 0;
      switch (type) {
        case 0: break;
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: {
          const int p = static_cast<int>(left) + static_cast<int>(up) - static_cast<int>(upleft);
          const int pa = std::abs(p - static_cast<int>(left));
          const int pb = std::abs(p - static_cast<int>(up));
          const int pc = std::abs(p - static_cast<int>(upleft));
          add = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upleft);
          break;
        }
        default: throw std::runtime_error(fmt::format("invalid PNG row filter {}", type));
      }
      cur[i] = static_cast<unsigned char>(cur[i] + add);
    }
    getNext()->write(cur, n);
    std::copy(cur, cur + n, prev_.begin());
    filled_ = 0;
  }

  std::vector<unsigned char> row_;
  std::vector<unsigned char> prev_;
  std::size_t bpp_;
  std::size_t filled_ = 0;
};

// TIFF predictor 2 for 8- and 16-bit components: horizontal differences.
class TiffPipeline final : public Pipeline {
 public:
  TiffPipeline(Pipeline* next, const PredictorParams& params)
      : Pipeline("tiff predictor", next), row_(params.row_bytes()), colors_(params.colors), bits_(params.bits) {}
  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len; ++i) {
      row_[filled_++] = data[i];
      if (filled_ == row_.size()) flush_row(filled_);
    }
  }
  void finish() override {
    if (filled_ > 0) flush_row(filled_);
    getNext()->finish();
  }

 private:
  void flush_row(std::size_t n) {
    if (bits_ == 8) {
      for (std::size_t i = colors_; i < n; ++i) row_[i] = static_cast<unsigned char>(row_[i] + row_[i - colors_]);
    } else {  // 16 bits, big-endian
      const std::size_t step = 2 * colors_;
      for (std::size_t i = step; i + 1 < n; i += 2) {
        unsigned v = (row_[i] << 8 | row_[i + 1]) + (row_[i - step] << 8 | row_[i - step + 1]);
        row_[i] = static_cast<unsigned char>(v >> 8);
        row_[i + 1] = static_cast<unsigned char>(v);
      }
    }
    getNext()->write(row_.data(), n);
    filled_ = 0;
  }

  std::vector<unsigned char> row_;
  std::size_t colors_;
  int bits_;
  std::size_t filled_ = 0;
};

class CappedFlateFilter final : public QPDFStreamFilter {
 public:
  bool setDecodeParms(QPDFObjectHandle parms) override {
    if (parms.isNull()) return true;
    if (!parms.isDictionary()) return false;
    auto int_key = [&](const char* key, int fallback) -> std::optional<int> {
      QPDFObjectHandle v = parms.getKey(key);
      if (v.isNull()) return fallback;
      if (!v.isInteger()) return std::nullopt;
      long long x = v.getIntValue();
      if (x < 0 || x > 1'000'000) return std::nullopt;
      return static_cast<int>(x);
    };
    auto predictor = int_key("/Predictor", 1);
    auto colors = int_key("/Colors", 1);
    auto bits = int_key("/BitsPerComponent", 8);
    auto columns = int_key("/Columns", 1);
    if (!predictor || !colors || !bits || !columns) return false;
    params_ = {*predictor, *colors, *bits, *columns};
    if (params_.predictor == 1) return true;
    if (params_.colors < 1 || params_.colors > 32 || params_.columns < 1) return false;
    if (params_.bits != 1 && params_.bits != 2 && params_.bits != 4 && params_.bits != 8 && params_.bits != 16)
      return false;
    if (params_.row_bytes() > (1u << 20)) return false;
    if (params_.predictor >= 10 && params_.predictor <= 15) return true;
    if (params_.predictor == 2) return params_.bits == 8 || params_.bits == 16;
    return false;
  }

  Pipeline* getDecodePipeline(Pipeline* next) override {
    Pipeline* tail = next;
    if (params_.predictor >= 10) {
      predictor_ = std::make_unique<PngPipeline>(tail, params_);
      tail = predictor_.get();
    } else if (params_.predictor == 2) {
      predictor_ = std::make_unique<TiffPipeline>(tail, params_);
      tail = predictor_.get();
    }
    cap_ = std::make_unique<CappedPipeline>(tail, kPdfStreamLimit);
    inflate_ = std::make_unique<Pl_Flate>("inflate", cap_.get(), Pl_Flate::a_inflate);
    return inflate_.get();
  }

 private:
  PredictorParams params_;
  std::unique_ptr<Pipeline> predictor_;
  std::unique_ptr<Pipeline> cap_;
  std::unique_ptr<Pipeline> inflate_;
};

}  // namespace

void install_pdf_reader_filters() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = QPDFLogger::defaultLogger();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    QPDF::registerStreamFilter("/FlateDecode", [] { return std::make_shared<CappedFlateFilter>(); });
  });
}

void reset_stream_limit_flag() { t_limit_hit = false; }
bool stream_limit_hit() { return t_limit_hit; }
void mark_stream_limit_hit() { t_limit_hit = true; }

}  // namespace trovex::pdf
