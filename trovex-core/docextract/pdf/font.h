// The fonts of a page as text extraction needs them: how a shown string
// splits into codes, what text each code stands for, and its advance width.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

#include "trovex-core/docextract/pdf/cmap.h"
#include "trovex-core/docextract/pdf/range_index.h"

namespace trovex::pdf {

struct ShownGlyph {
  std::string text;     // UTF-8, empty when the code maps to nothing
  double width = 0;     // advance in text space per unit of font size
  bool word_space = false;  // a single-byte code 32: word spacing applies
};

// A PDF text string (UTF-16BE after a byte-order mark, UTF-8 after one, else
// PDFDocEncoding) as UTF-8, without control characters.
std::string pdf_text_string(std::string_view bytes);

class Font {
 public:
  // Reads a font dictionary; never fails: what cannot be read falls back.
  static std::shared_ptr<Font> load(QPDFObjectHandle font);

  // The first code whose text only the embedded font program gives reads
  // that program (decoded_stream_bytes() counts it).
  void decode(std::string_view bytes, std::vector<ShownGlyph>& out) const;
  // Whether decode() may still read the embedded program.
  bool may_read_program() const { return has_program_ && !program_read_; }
  // Scale from text-space font size to the height of an em (Type3 fonts
  // carry their own glyph space).
  double size_scale() const { return size_scale_; }

 private:
  void load_simple(QPDFObjectHandle font, const std::string& subtype);
  void load_composite(QPDFObjectHandle font);
  double cid_width(std::uint32_t cid) const;
  std::string program_text(std::uint32_t cid) const;
  void read_program() const;

  bool composite_ = false;
  double size_scale_ = 1.0;
  // Simple fonts.
  std::array<std::string, 256> simple_text_;
  std::array<double, 256> simple_width_{};
  // Composite fonts.
  CMap encoding_;
  CMap to_unicode_;
  bool codes_are_utf16_ = false;
  double default_width_ = 1.0;
  std::unordered_map<std::uint32_t, double> cid_widths_;
  struct WidthRange {
    std::uint32_t low, high;
    double width;
  };
  std::vector<WidthRange> cid_width_ranges_;
  RangeIndex cid_width_index_;
  // A TrueType descendant's embedded program, whose 'cmap' table gives the
  // text of glyphs that the ToUnicode CMap leaves out, read at first need.
  mutable QPDFObjectHandle program_;  // the reader's handles have no const reads
  mutable QPDFObjectHandle cid_to_gid_;  // a stream of glyph ids; else CID = glyph id
  bool has_program_ = false;
  mutable bool program_read_ = false;
  mutable std::vector<char32_t> glyph_unicode_;
  mutable std::vector<std::uint16_t> glyph_of_cid_;
};

}  // namespace trovex::pdf
