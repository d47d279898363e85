#include "trovex-core/docextract/pdf/pdf_document.h"

#include <exception>
#include <memory>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "base/text.h"
#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/flate_filter.h"
#include "trovex-core/docextract/pdf/page_text.h"

namespace trovex::pdf {
namespace {

constexpr const char* kLoadFailed = "invalid, encrypted, or over-limit PDF";

Error load_error(std::string cause) { return Error(std::move(cause)).context(kLoadFailed); }

// Bounds on the page tree, checked before the reader enumerates the pages
// (its enumeration recurses once per level). Real trees are a few levels
// deep (a balanced tree of 1,000 pages needs three or four); a 1,000-page
// document needs its pages plus a few hundred inner nodes at most.
constexpr std::size_t kPageTreeDepthLimit = 64;
constexpr std::size_t kPageTreeNodeLimit = 8'192;

// Walks the page tree from the catalog with an explicit stack: a tree over
// the depth or node bound is refused as an invalid PDF; one over the page
// limit as such, as soon as its pages are counted. A node with /Kids is an
// inner node, anything else a page (a node reached twice counts twice, as
// the reader's enumeration copies it). The reader still judges whatever
// else is wrong with the tree.
Status check_page_tree(QPDF& qpdf) {
  QPDFObjectHandle root = qpdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return {};
  // The declared count answers for most documents without touching a page.
  if (QPDFObjectHandle count = root.getKey("/Count");
      count.isInteger() && count.getIntValue() > static_cast<long long>(kPdfPageLimit))
    return failf("PDF exceeds {} pages", kPdfPageLimit);

  struct Open {
    QPDFObjectHandle kids;
    int next = 0;
  };
  std::vector<Open> stack;
  std::size_t nodes = 1, pages = 0;
  if (QPDFObjectHandle kids = root.getKey("/Kids"); kids.isArray()) stack.push_back({kids});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next >= top.kids.getArrayNItems()) {
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
    if (++nodes > kPageTreeNodeLimit) return fail(load_error(fmt::format("page tree has over {} nodes", kPageTreeNodeLimit)));
    QPDFObjectHandle grandkids = kid.isDictionary() ? kid.getKey("/Kids") : QPDFObjectHandle();
    if (!grandkids.isArray()) {
      if (kid.isDictionary() && ++pages > kPdfPageLimit) return failf("PDF exceeds {} pages", kPdfPageLimit);
      continue;
    }
    // The root is level 1, so this inner node is level stack.size() + 1.
    if (stack.size() + 1 > kPageTreeDepthLimit)
      return fail(load_error(fmt::format("page tree is deeper than {} levels", kPageTreeDepthLimit)));
    stack.push_back({grandkids});
  }
  return {};
}

}  // namespace

Result<std::vector<DocumentPassage>> extract_pdf(std::string_view bytes) {
  install_pdf_reader_filters();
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
    qpdf->processMemoryFile("document", bytes.data(), bytes.size(), "");
  } catch (const std::exception& e) {
    if (stream_limit_hit()) return fail(load_error(fmt::format("stream data exceeds {} bytes", kPdfStreamLimit)));
    return fail(load_error(e.what()));
  }
  try {
    if (qpdf->isEncrypted() || qpdf->getTrailer().getKey("/Encrypt").isDictionary())
      return fail("encrypted PDF is unsupported");
    TROVEX_TRY(check_page_tree(*qpdf));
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
  std::size_t total = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    auto page = extract_page_text(pages[i].getObjectHandle(), fonts, kExtractedTextLimit - total);
    if (!page) return fail(std::move(page.error()).context(fmt::format("PDF text extraction failed on page {}", number)));
    total += page->text.size();
    if (page->over_budget || total > kExtractedTextLimit) return failf("PDF text exceeds {} bytes", kExtractedTextLimit);
    if (!is_blank(page->text)) passages.push_back({std::move(page->text), {"page", number}});
  }
  return passages;
}

}  // namespace trovex::pdf
