// The text of one PDF page: the content stream is interpreted for its text
// operators, glyphs are placed on the page and laid out as lines of words.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/error.h"
#include "trovex-core/docextract/pdf/font.h"

namespace trovex::pdf {

// Fonts are shared between pages; one cache lives for one document.
using FontCache = std::map<QPDFObjGen, std::shared_ptr<Font>>;

// Memory that one page's glyphs took, kept for the next page of the same
// document: a long document then reuses it rather than having the system
// map and fault in fresh memory for every page.
class PageMemory {
 public:
  PageMemory();
  ~PageMemory();
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  struct Parts;
  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

struct PageText {
  std::string text;
  // The page alone held more than the remaining budget; `text` is partial.
  bool over_budget = false;
};

// Renders the page's text: each reading direction (the four along the axes,
// then any slant) in order of first appearance, its lines top to bottom
// (lines set in columns column after column), words left to right, a space
// where glyphs stand apart, a line feed where the baseline changes. Marked content with /ActualText stands for the
// glyphs it spans; a glyph drawn again nearly in place is taken once; an
// accent drawn over a letter joins it; a word hyphenated at a line end is
// joined.
Result<PageText> extract_page_text(QPDFObjectHandle page, FontCache& fonts, PageMemory& memory, std::size_t budget);

}  // namespace trovex::pdf
