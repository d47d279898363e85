// The WordprocessingML paragraph walk over expat's namespace-aware events.
#include <optional>
#include <string>

#include <expat.h>
#include <fmt/format.h>

#include "base/text.h"
#include "trovex-core/docextract/docx/docx_document.h"
#include "trovex-core/docextract/extract_document.h"

namespace trovex::docx {
namespace {

constexpr std::string_view kTransitionalNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictNamespace = "http://purl.oclc.org/ooxml/wordprocessingml/main";
// Expat joins namespace URI and local name with this; neither may hold it.
constexpr char kSeparator = '\x01';

struct ElementName {
  bool wordprocessing = false;
  std::string local;
};

ElementName split_name(const XML_Char* name) {
  std::string_view full(name);
  ElementName out;
  std::size_t cut = full.rfind(kSeparator);
  if (cut == std::string_view::npos) {
    out.local = full;
    return out;
  }
  std::string_view uri = full.substr(0, cut);
  out.wordprocessing = uri == kTransitionalNamespace || uri == kStrictNamespace;
  out.local = full.substr(cut + 1);
  return out;
}

class Walk {
 public:
  explicit Walk(XML_Parser parser) : parser_(parser) {}

  Result<std::vector<DocumentPassage>> run(std::string_view xml) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Walk::on_start, &Walk::on_end);
    XML_SetCharacterDataHandler(parser_, &Walk::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &Walk::on_doctype);
    // No external entity is ever fetched, no DTD entity ever expanded.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    XML_Status status = XML_Parse(parser_, xml.data(), static_cast<int>(xml.size()), XML_FALSE);
    if (status == XML_STATUS_OK) status = XML_Parse(parser_, nullptr, 0, XML_TRUE);
    if (error_) return fail(std::move(*error_));
    if (status != XML_STATUS_OK) return fail(parser_error());
    if (Status s = flush_pending(); !s) return fail(std::move(s.error()));
    if (!open_.empty() || depth_ != 0 || !root_seen_) return fail("incomplete DOCX document");
    return std::move(passages_);
  }

 private:
  Error parser_error() {
    // A start tag still held back came before the failing input.
    if (Status s = flush_pending(); !s) return std::move(s.error());
    XML_Error code = XML_GetErrorCode(parser_);
    std::string text = fmt::format("{} at line {} column {}", XML_ErrorString(code),
                                   XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_));
    // The reader refuses a document type declaration that stands anywhere
    // but before the root as a syntax error; it is refused as what it is.
    {
      int offset = 0, size = 0;
      const char* context = XML_GetInputContext(parser_, &offset, &size);
      // Inside an element the error stands after the "<!".
      if (context && offset >= 0 && offset <= size) {
        const std::string_view input(context, static_cast<std::size_t>(size));
        const std::size_t at = static_cast<std::size_t>(offset);
        if (input.substr(at).starts_with("<!DOCTYPE") || (at >= 2 && input.substr(at - 2).starts_with("<!DOCTYPE")))
          return Error("DOCX XML document types are unsupported");
      }
    }
    switch (code) {
      case XML_ERROR_NO_ELEMENTS:  // input ended with elements open or none seen
        return Error("incomplete DOCX document");
      case XML_ERROR_UNDEFINED_ENTITY:
      case XML_ERROR_BAD_CHAR_REF:
        if (in_text_) return Error(text).context("unsupported DOCX entity");
        break;
      case XML_ERROR_JUNK_AFTER_DOC_ELEMENT: {
        int offset = 0, size = 0;
        const char* context = XML_GetInputContext(parser_, &offset, &size);
        if (context && offset < size && context[offset] == '<') return Error("invalid DOCX document root");
        break;
      }
      default: break;
    }
    return Error(text).context("invalid DOCX XML");
  }

  void stop(Error error) {
    if (!error_) error_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Expat reports an empty element as a start and an end with no bytes of
  // its own; a start is held back until the next event shows which it was.
  Status flush_pending() {
    if (!pending_) return {};
    ElementName name = std::move(*pending_);
    pending_.reset();
    return start_tag(name);
  }

  Status start_tag(const ElementName& name) {
    if (depth_ == 0) {
      if (root_seen_ || !name.wordprocessing || name.local != "document") return fail("invalid DOCX document root");
      root_seen_ = true;
      depth_ = 1;
      return {};
    }
    if (++depth_ > kDocxNestingLimit) return failf("DOCX XML exceeds {} nesting levels", kDocxNestingLimit);
    if (!name.wordprocessing) return {};
    if (name.local == "p") {
      TROVEX_TRY(count_paragraph());
      // A paragraph opened inside another (a text box or frame anchored in
      // it) is read as a paragraph of its own; the outer one resumes after.
      if (!open_.empty()) open_.back().holds_nested = true;
      open_.push_back({ordinal_, passages_.size(), false, {}});
      in_text_ = false;
    } else if (name.local == "t") {
      in_text_ = !open_.empty();
    }
    return {};
  }

  Status end_tag(const ElementName& name) {
    if (depth_ == 0) return fail("invalid DOCX XML depth");
    --depth_;
    if (!name.wordprocessing) return {};
    if (name.local == "p" && !open_.empty()) {
      OpenParagraph done = std::move(open_.back());
      open_.pop_back();
      open_bytes_ -= done.text.size();
      total_ += done.text.size();
      if (total_ > kExtractedTextLimit) return failf("DOCX text exceeds {} bytes", kExtractedTextLimit);
      if (!is_blank(done.text)) {
        if (done.holds_nested) {
          // Numbered by its own start tag, since the ordinal now is that of
          // its last inner paragraph, and placed before its inner
          // paragraphs so that numbers keep ascending.
          passages_.insert(passages_.begin() + static_cast<std::ptrdiff_t>(done.first_passage),
                           {std::move(done.text), {"paragraph", done.start_ordinal}});
        } else {
          passages_.push_back({std::move(done.text), {"paragraph", ordinal_}});
        }
      }
      in_text_ = false;
    } else if (name.local == "t") {
      in_text_ = false;
    }
    return {};
  }

  Status empty_element(const ElementName& name) {
    if (depth_ == 0) return fail("invalid DOCX document root");
    if (!name.wordprocessing) return {};
    if (name.local == "p") {
      TROVEX_TRY(count_paragraph());
    } else if (!open_.empty()) {
      if (name.local == "br" || name.local == "cr") {
        append("\n");
      } else if (name.local == "tab") {
        append("\t");
      } else if (name.local == "noBreakHyphen") {
        append("\u2011");
      }
      // A soft hyphen (an optional break) is left out: the word it sits in
      // stays one word for the index's tokenizer, which would split it.
    }
    return {};
  }

  void append(std::string_view text) {
    open_.back().text += text;
    open_bytes_ += text.size();
  }

  Status count_paragraph() {
    if (++ordinal_ > kDocxParagraphLimit) return failf("DOCX exceeds {} paragraphs", kDocxParagraphLimit);
    return {};
  }

  Status check_budget() {
    if (total_ + open_bytes_ > kExtractedTextLimit) return failf("DOCX text exceeds {} bytes", kExtractedTextLimit);
    return {};
  }

  void finish_event(Status status) {
    if (status) status = check_budget();
    if (!status) stop(std::move(status.error()));
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto* self = static_cast<Walk*>(data);
    if (self->error_) return;
    Status status = self->flush_pending();
    if (status) status = self->check_budget();
    if (!status) return self->stop(std::move(status.error()));
    self->pending_ = split_name(name);
  }

  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<Walk*>(data);
    if (self->error_) return;
    ElementName element = split_name(name);
    if (self->pending_ && XML_GetCurrentByteCount(self->parser_) == 0) {
      self->pending_.reset();
      return self->finish_event(self->empty_element(element));
    }
    Status status = self->flush_pending();
    if (status) status = self->check_budget();
    if (status) status = self->end_tag(element);
    self->finish_event(std::move(status));
  }

  static void on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Walk*>(data);
    if (self->error_) return;
    Status status = self->flush_pending();
    if (status) status = self->check_budget();
    // Text over the budget is refused before it is held.
    if (status && self->in_text_) {
      if (self->total_ + self->open_bytes_ + static_cast<std::size_t>(length) > kExtractedTextLimit)
        status = failf("DOCX text exceeds {} bytes", kExtractedTextLimit);
      else
        self->append(std::string_view(text, static_cast<std::size_t>(length)));
    }
    self->finish_event(std::move(status));
  }

  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<Walk*>(data);
    if (self->error_) return;
    self->stop(Error("DOCX XML document types are unsupported"));
  }

  XML_Parser parser_;
  std::optional<Error> error_;
  std::optional<ElementName> pending_;
  std::size_t depth_ = 0;
  bool root_seen_ = false;
  // The open paragraphs, outermost first; only the innermost takes text.
  struct OpenParagraph {
    std::uint32_t start_ordinal = 0;
    std::size_t first_passage = 0;  // where its passage goes if it holds nested ones
    bool holds_nested = false;
    std::string text;
  };
  std::vector<OpenParagraph> open_;
  std::size_t open_bytes_ = 0;  // text held by the open paragraphs
  bool in_text_ = false;
  std::uint32_t ordinal_ = 0;
  std::size_t total_ = 0;
  std::vector<DocumentPassage> passages_;
};

struct ParserCloser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

Result<std::vector<DocumentPassage>> extract_paragraphs(std::string_view xml) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserCloser> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return fail(Error("out of memory").context("invalid DOCX XML"));
  Walk walk(parser.get());
  return walk.run(xml);
}

}  // namespace trovex::docx
