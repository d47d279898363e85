/*
 * Decodes Flate, LZW and run-length streams for qpdf while bounding how much each may expand.
 * Bytes run through a chain of pipelines: the decoder, then the cap, then a PNG or TIFF predictor
 * if the parameters ask for one, then qpdf's own next stage. Going over the cap sets a per-thread
 * flag and throws; the flag stays set until it is reset, so it outlasts an exception that qpdf
 * swallows. The parameters must be accepted before the chain is built, since they decide its
 * stages and buffer sizes.
 */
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
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFStreamFilter.hh>

#include "trovex-core/docextract/extract_document.h"

namespace trovex::pdf {
namespace {

// One flag per thread, so a stream over the cap on one thread does not mark the work of another.
thread_local bool t_limit_hit = false;

// Passes at most `limit` bytes on; the first byte beyond fails the stream.
class CappedPipeline final : public Pipeline {
 public:
  CappedPipeline(Pipeline* next, std::size_t limit) : Pipeline("capped inflate", next), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    // Written as a subtraction because total_ never exceeds limit_, while total_ + len could wrap.
    // With a limit of 10 and 8 bytes passed, a block of 2 still goes through; a block of 3 throws
    // and none of it is passed on.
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
    // Rounds up to whole bytes: 10 columns of one 1-bit component take 2 bytes. The cast comes
    // first so that the product is computed in size_t, not int.
    return (static_cast<std::size_t>(colors) * bits * columns + 7) / 8;
  }
  // Distance in bytes to the matching byte of the pixel on the left. Pixels smaller than a byte
  // use 1, the byte before.
  std::size_t pixel_bytes() const {
    std::size_t b = (static_cast<std::size_t>(colors) * bits + 7) / 8;
    return b == 0 ? 1 : b;
  }
};

// PNG row filters (predictors 10..15: each row names its own filter).
class PngPipeline final : public Pipeline {
 public:
  // row_ has one byte more than the pixels for the filter type that leads each row. prev_ starts
  // as zeros, which is what the first row has above it.
  PngPipeline(Pipeline* next, const PredictorParams& params)
      : Pipeline("png predictor", next),
        row_(params.row_bytes() + 1),
        prev_(params.row_bytes(), 0),
        bpp_(params.pixel_bytes()) {}
  void write(unsigned char const* data, size_t len) override {
    // Blocks need not end where rows do, so bytes are gathered across calls until a row is full.
    for (size_t i = 0; i < len; ++i) {
      row_[filled_++] = data[i];
      if (filled_ == row_.size()) flush_row();
    }
  }
  void finish() override {
    // A lone filter byte carries no pixels and is dropped. Otherwise the buffers shrink to the
    // bytes present, because flush_row takes the row length from row_.
    if (filled_ > 1) {  // a short last row: keep what it holds
      row_.resize(filled_);
      prev_.resize(filled_ - 1);
      flush_row();
    }
    getNext()->finish();
  }

 private:
  // Undoes the filter in place, from left to right: cur[i - bpp_] is already decoded when a later
  // byte needs it.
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
          // Picks the neighbour closest to left + up - upleft, with ties going to left, then up.
          // For left 50, up 60 and upleft 40, p is 70 and the distances are 20, 10 and 30, so up
          // is added.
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
    // The next row is predicted from decoded bytes, so the finished row is kept, not the filtered
    // one.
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
    // An incomplete last row is decoded as far as it goes.
    if (filled_ > 0) flush_row(filled_);
    getNext()->finish();
  }

 private:
  // The first pixel of a row stands as it is and each later one adds the pixel before it: with
  // three colors, 10 20 30 1 1 1 becomes 10 20 30 11 21 31.
  void flush_row(std::size_t n) {
    if (bits_ == 8) {
      for (std::size_t i = colors_; i < n; ++i) row_[i] = static_cast<unsigned char>(row_[i] + row_[i - colors_]);
    } else {  // 16 bits, big-endian
      // Both bytes are added as one number so that the carry reaches the high byte: 00FF plus 0001
      // gives 0100. The loop bound leaves an odd last byte unchanged.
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

// LZW as PDF writes it: 9- to 12-bit codes, 256 clears the table, 257 ends
// the data; EarlyChange (default 1) widens codes one entry early.
class LzwPipeline final : public Pipeline {
 public:
  LzwPipeline(Pipeline* next, bool early_change) : Pipeline("lzw", next), early_(early_change ? 1 : 0) { reset(); }
  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len && !ended_; ++i) {
      // Codes are packed high bit first and cross byte borders. Fewer than width_ bits are left
      // over between bytes, so at most 11 + 8 = 19 are held at once.
      bits_ = bits_ << 8 | data[i];
      nbits_ += 8;
      // width_ is read again on each pass, as the code just handled may have changed it.
      while (nbits_ >= width_ && !ended_) {
        nbits_ -= width_;
        code((bits_ >> nbits_) & ((1u << width_) - 1));
      }
      bits_ &= (1u << nbits_) - 1;
    }
  }
  void finish() override { getNext()->finish(); }

 private:
  void reset() {
    // Slots 256 and 257 are empty placeholders for the two control codes, so the first string
    // added gets code 258.
    table_.assign(258, {});
    for (unsigned c = 0; c < 256; ++c) table_[c] = std::string(1, static_cast<char>(c));
    width_ = 9;
    // No previous code: the first code after a clear only writes its string and adds no entry.
    prev_ = -1;
  }
  void code(unsigned c) {
    if (c == 256) return reset();
    if (c == 257) {
      ended_ = true;
      return;
    }
    std::string entry;
    if (c < table_.size() && c != 256 && c != 257) {
      entry = table_[c];
      // Each code completes the entry begun by the one before it: the previous string plus the
      // first byte of this one.
      if (prev_ >= 0) add(table_[prev_] + entry[0]);
    } else if (c == table_.size() && prev_ >= 0) {
      // The code names the entry that is only now being made, so its string must be the previous
      // one plus its own first byte: after "ab" it is "aba".
      entry = table_[prev_] + table_[prev_][0];
      add(entry);
    } else {
      throw std::runtime_error(fmt::format("invalid LZW code {}", c));
    }
    getNext()->write(reinterpret_cast<const unsigned char*>(entry.data()), entry.size());
    prev_ = static_cast<int>(c);
  }
  void add(std::string entry) {
    // A full table stays as it is, and codes stay 12 bits wide, until a clear code arrives.
    if (table_.size() >= 4096) return;
    table_.push_back(std::move(entry));
    // With early change, the 511th entry already gives 512 and moves to 10 bits; without it, that
    // happens at the 512th.
    const std::size_t next = table_.size() + early_;
    width_ = next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9;
  }

  std::vector<std::string> table_;
  unsigned early_;
  unsigned bits_ = 0;
  int nbits_ = 0;
  int width_ = 9;
  int prev_ = -1;
  bool ended_ = false;
};

enum class Decoder { kFlate, kLzw, kRunLength };

// A decoding filter whose output is capped before any predictor sees it.
class CappedFilter final : public QPDFStreamFilter {
 public:
  explicit CappedFilter(Decoder decoder) : decoder_(decoder) {}
  // Returning false tells qpdf that this filter cannot decode the stream with these parameters.
  // Missing parameters leave the defaults in place, and run-length data takes none.
  bool setDecodeParms(QPDFObjectHandle parms) override {
    if (parms.isNull() || decoder_ == Decoder::kRunLength) return true;
    if (!parms.isDictionary()) return false;
    if (decoder_ == Decoder::kLzw) {
      QPDFObjectHandle early = parms.getKey("/EarlyChange");
      if (!early.isNull() && !(early.isInteger() && (early.getIntValue() == 0 || early.getIntValue() == 1))) return false;
      early_change_ = early.isNull() || early.getIntValue() == 1;
    }
    // An absent key takes its default, while a wrong type or a value outside 0 to 1,000,000 gives
    // nullopt and so refuses the whole set. The bound also keeps the cast to int exact.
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
    // Without a predictor the remaining values are not used, so they are not checked.
    if (params_.predictor == 1) return true;
    if (params_.colors < 1 || params_.colors > 32 || params_.columns < 1) return false;
    if (params_.bits != 1 && params_.bits != 2 && params_.bits != 4 && params_.bits != 8 && params_.bits != 16)
      return false;
    // Predictors allocate whole rows up front, before any data arrives. 32 colors of 16 bits over
    // 1,000,000 columns would ask for 64,000,000 bytes and are refused here.
    if (params_.row_bytes() > (1u << 20)) return false;
    if (params_.predictor >= 10 && params_.predictor <= 15) return true;
    if (params_.predictor == 2) return params_.bits == 8 || params_.bits == 16;
    return false;
  }

  // Builds the chain from its end backwards, as each stage needs a pointer to the one after it.
  // The stages belong to this filter, so it must outlive the use of the returned pointer.
  Pipeline* getDecodePipeline(Pipeline* next) override {
    Pipeline* tail = next;
    if (params_.predictor >= 10) {
      predictor_ = std::make_unique<PngPipeline>(tail, params_);
      tail = predictor_.get();
    } else if (params_.predictor == 2) {
      predictor_ = std::make_unique<TiffPipeline>(tail, params_);
      tail = predictor_.get();
    }
    // The cap counts what the decoder puts out, including the filter byte of each PNG row.
    cap_ = std::make_unique<CappedPipeline>(tail, kPdfStreamLimit);
    switch (decoder_) {
      case Decoder::kFlate: inflate_ = std::make_unique<Pl_Flate>("inflate", cap_.get(), Pl_Flate::a_inflate); break;
      case Decoder::kLzw: inflate_ = std::make_unique<LzwPipeline>(cap_.get(), early_change_); break;
      case Decoder::kRunLength:
        inflate_ = std::make_unique<Pl_RunLength>("run length", cap_.get(), Pl_RunLength::a_decode);
        break;
    }
    return inflate_.get();
  }

 private:
  Decoder decoder_;
  bool early_change_ = true;
  PredictorParams params_;
  // Declared from the end of the chain to its start: members are destroyed in reverse, so each
  // stage goes before the one it points to.
  std::unique_ptr<Pipeline> predictor_;
  std::unique_ptr<Pipeline> cap_;
  std::unique_ptr<Pipeline> inflate_;
};

}  // namespace

void install_pdf_reader_filters() {
  static std::once_flag once;
  // The logger and the filter registry are shared by the whole process, so this runs once even
  // when several threads call it.
  std::call_once(once, [] {
    auto logger = QPDFLogger::defaultLogger();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    // Every filter that can expand its input is ours, capped: object and
    // cross-reference streams are decoded while the document loads.
    QPDF::registerStreamFilter("/FlateDecode", [] { return std::make_shared<CappedFilter>(Decoder::kFlate); });
    QPDF::registerStreamFilter("/LZWDecode", [] { return std::make_shared<CappedFilter>(Decoder::kLzw); });
    QPDF::registerStreamFilter("/RunLengthDecode", [] { return std::make_shared<CappedFilter>(Decoder::kRunLength); });
  });
}

void reset_stream_limit_flag() { t_limit_hit = false; }
bool stream_limit_hit() { return t_limit_hit; }
// Sets the same flag by hand, for a limit that is noticed outside this pipeline.
void mark_stream_limit_hit() { t_limit_hit = true; }

}  // namespace trovex::pdf
