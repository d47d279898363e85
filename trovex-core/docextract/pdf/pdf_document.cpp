/*
 * Turns PDF bytes into one passage per page that has text, or into an error. The document is
 * loaded first, then checked for encryption and page tree bounds, and only then are its pages
 * enumerated. Pages are extracted in order and share one font cache, one page memory and one text
 * budget; a failure on one page fails the whole document.
 */
#include "trovex-core/docextract/pdf/pdf_document.h"

#include <exception>
#include <memory>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "base/text.h"
#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/flate_filter.h"
#include "trovex-core/docextract/pdf/page_text.h"
#include "trovex-core/docextract/pdf/page_tree.h"

namespace trovex::pdf {
namespace {

constexpr const char* kLoadFailed = "invalid, encrypted, or over-limit PDF";

Error load_error(std::string cause) { return Error(std::move(cause)).context(kLoadFailed); }

}  // namespace

Result<std::vector<DocumentPassage>> extract_pdf(std::string_view bytes) {
  install_pdf_reader_filters();
  // The flag outlives a call, so a hit left by an earlier document would otherwise be blamed on
  // this one.
  reset_stream_limit_flag();
  auto qpdf = std::make_unique<QPDF>();
  std::vector<QPDFPageObjectHelper> pages;
  try {
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    qpdf->setLogger(logger);
    qpdf->setSuppressWarnings(true);
    // The reader works on the caller's buffer without copying it, so `bytes` must stay valid until
    // extraction ends.
    qpdf->processMemoryFile("document", bytes.data(), bytes.size(), "");
  } catch (const std::exception& e) {
    if (stream_limit_hit()) return fail(load_error(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit)));
    return fail(load_error(e.what()));
  }
  try {
    if (qpdf->isEncrypted() || qpdf->getTrailer().getKey("/Encrypt").isDictionary())
      return fail("encrypted PDF is unsupported");
    if (auto refused = check_page_tree(*qpdf)) {
      if (refused->over_page_limit) return fail(std::move(refused->message));
      return fail(load_error(std::move(refused->message)));
    }
    pages = QPDFPageDocumentHelper(*qpdf).getAllPages();
  } catch (const std::exception& e) {
    return fail(load_error(e.what()));
  }
  // Objects that live in over-limit object streams read as missing: the
  // document did not load whole.
  if (stream_limit_hit()) return fail(load_error(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit)));
  if (pages.empty()) return fail("PDF has no pages");
  if (pages.size() > kPdfPageLimit) return failf("PDF exceeds {} pages", kPdfPageLimit);

  std::vector<DocumentPassage> passages;
  FontCache fonts;
  PageMemory memory;
  std::size_t total = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    // The subtraction cannot wrap: a total over the limit has already returned, and a total equal
    // to it leaves this page a budget of 0.
    auto page = extract_page_text(pages[i].getObjectHandle(), fonts, memory, kExtractedTextLimit - total);
    if (!page) return fail(std::move(page.error()).context(fmt::format("PDF text extraction failed on page {}", number)));
    total += page->text.size();
    if (page->over_budget || total > kExtractedTextLimit) return failf("PDF text exceeds {} bytes", kExtractedTextLimit);
    // Blank pages yield no passage but keep their number: with page 2 of 3 blank, the passages
    // carry 1 and 3. If all are blank, the result is an empty list, not an error.
    if (!is_blank(page->text)) passages.push_back({std::move(page->text), {"page", number}});
  }
  return passages;
}

}  // namespace trovex::pdf
