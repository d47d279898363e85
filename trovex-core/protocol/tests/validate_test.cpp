/*
 * Checks the protocol validators by exact message, which shows both that a record is refused and
 * which check refused it. Requests are tested first, then responses against the request they
 * answer. The tables start from valid records and spoil them; cases with two faults at once fix
 * the order of the checks, since the message of the earlier check must win. Limits are tried at
 * the last accepted value and one beyond it, and an empty message means acceptance.
 */
#include "trovex-core/protocol/validate.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "trovex-core/protocol/limits.h"

namespace trovex::protocol {
namespace {

// `n` three-byte euro signs followed by `tail`.
std::string euros(std::size_t n, std::string_view tail) {
  // A reason can be made far longer in bytes than in characters: n of 682 alone gives 2,046 bytes.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xE2\x82\xAC";
  out.append(tail);
  return out;
}

std::string message_of(const Status& status) { return status ? "" : status.error().message(); }

// Length and digest come from the payload itself, so the header matches until a test alters it.
RequestHeader header_for(std::string_view payload, ExtractionFormat format = ExtractionFormat::kPdf) {
  return RequestHeader{1, format, payload.size(), sha256_hex(payload)};
}

TEST(ValidateRequestPayload, ChecksInOrder) {
  const std::string payload = "%PDF-1.4 body";
  const RequestHeader good = header_for(payload);
  struct Case {
    const char* name;
    RequestHeader header;
    std::string payload;
    const char* message;
  };
  // Hands the change a copy, so good stays intact for the cases that follow. The auto parameter
  // takes the differing lambda types.
  auto with = [&](auto change) {
    RequestHeader h = good;
    change(h);
    return h;
  };
  std::string upper = good.input_sha256;
  upper[0] = 'A';
  // The budget-sized header passes its own checks and fails only against the 13-byte payload. The
  // oversized one also carries a bad digest, which shows that size is checked first. In the last
  // case the length agrees, so the digest alone tells the bytes apart.
  const Case cases[] = {
      {"valid", good, payload, ""},
      {"empty document", header_for(""), "", ""},
      {"version 0", with([](auto& h) { h.version = 0; }), payload, "Unsupported extraction protocol version"},
      {"version 2 wins over size",
       with([](auto& h) { h.version = 2, h.input_bytes = kMaxInputBytes + 1; }), payload,
       "Unsupported extraction protocol version"},
      {"input at budget", with([](auto& h) { h.input_bytes = kMaxInputBytes; }), payload, "Extraction payload mismatch"},
      {"input over budget", with([](auto& h) { h.input_bytes = kMaxInputBytes + 1, h.input_sha256 = "x"; }), payload,
       "Document input exceeds byte budget"},
      {"upper-case digest", with([&](auto& h) { h.input_sha256 = upper; }), payload, "Invalid input SHA-256"},
      {"63 characters", with([](auto& h) { h.input_sha256.pop_back(); }), payload, "Invalid input SHA-256"},
      {"65 characters", with([](auto& h) { h.input_sha256 += 'a'; }), payload, "Invalid input SHA-256"},
      {"non-hex", with([](auto& h) { h.input_sha256[5] = 'g'; }), payload, "Invalid input SHA-256"},
      {"short payload", good, payload.substr(1), "Extraction payload mismatch"},
      {"other bytes", good, "%PDF-1.4 bodY", "Extraction payload mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_request_payload(c.header, c.payload)), c.message) << c.name;
  // The header checks alone accept a budget-sized input without a payload.
  EXPECT_EQ(message_of(validate_request_header(with([](auto& h) { h.input_bytes = kMaxInputBytes; }))), "");
}

// Copies the request's digest, so with a valid request the response passes the version and digest
// checks and reaches the passages.
ExtractionResponse extracted(const RequestHeader& h, std::vector<DocumentPassage> passages) {
  return ExtractionResponse{1, h.input_sha256, Extracted{std::move(passages)}};
}

TEST(ValidateResponse, ChecksInOrder) {
  const RequestHeader pdf = header_for("pdf bytes");
  const RequestHeader docx = header_for("docx bytes", ExtractionFormat::kDocx);
  const auto page = [](std::uint32_t n, std::string text = "t") { return DocumentPassage{std::move(text), {"page", n}}; };
  const auto para = [](std::uint32_t n) { return DocumentPassage{"t", {"paragraph", n}}; };
  // Bound to the PDF request's digest: paired with docx it would fail as a mismatch before the
  // reason was looked at.
  const auto rejected = [&](std::string reason) { return ExtractionResponse{1, pdf.input_sha256, Rejected{std::move(reason)}}; };

  RequestHeader pdf_v2 = pdf;
  pdf_v2.version = 2;
  // Paired with pdf_v2 this has two wrong versions, and the request's is reported; with pdf only
  // the response's is wrong.
  ExtractionResponse v2 = extracted(pdf, {});
  v2.version = 2;
  std::string upper = pdf.input_sha256;
  // The same digest in capitals must not match, since the comparison is of text. The cast matters
  // because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ExtractionResponse upper_digest = extracted(pdf, {});
  upper_digest.input_sha256 = upper;

  std::vector<DocumentPassage> too_many(kMaxPassages + 1, page(0));  // count wins over locations
  // All 10,000 share page 1: repeated locations are allowed.
  std::vector<DocumentPassage> at_count(kMaxPassages, page(1));
  // Split over two passages, so the budget is shown to apply to the sum and not to one text.
  const std::string half(kMaxPassageTextBytes / 2, 'x');
  // 2 MiB exactly passes; one more byte fails, even on a passage whose
  // location is also wrong (the text check runs first).
  std::vector<DocumentPassage> at_text{page(1, half), page(2, half)};
  std::vector<DocumentPassage> over_text{page(1, half), DocumentPassage{std::string(half.size() + 1, 'x'), {"paragraph", 0}}};
  // Empty text, a repeated page 5 and a step back to page 2 are all accepted; the checks look at
  // budgets and ranges.
  std::vector<DocumentPassage> blank_unordered{page(5, " "), page(5, ""), page(2, "")};

  struct Case {
    const char* name;
    ExtractionResponse response;
    RequestHeader request;
    const char* message;
  };
  // Some entries that need a second fault edit a copy in a lambda called on the spot. The page
  // 1001 and paragraph 10001 cases sit one past their format's limit, and the kind is compared
  // with letter case, so Page is refused.
  const Case cases[] = {
      {"empty extraction", extracted(pdf, {}), pdf, ""},
      {"request v2 wins", v2, pdf_v2, "Unsupported extraction protocol version"},
      {"response v2", v2, pdf, "Unsupported extraction response version"},
      {"digest in upper case", upper_digest, pdf, "Extraction input digest mismatch"},
      {"response version wins over digest", [&] { auto r = upper_digest; r.version = 2; return r; }(), pdf,
       "Unsupported extraction response version"},
      {"digest wins over a blank reason", ExtractionResponse{1, upper, Rejected{" "}}, pdf,
       "Extraction input digest mismatch"},
      {"digest wins over passage checks", [&] { auto r = extracted(pdf, too_many); r.input_sha256 = upper; return r; }(),
       pdf, "Extraction input digest mismatch"},
      {"reason ok", rejected("Encrypted PDF documents are unsupported"), pdf, ""},
      {"reason 2048 bytes", rejected(std::string(kMaxRejectionReasonBytes, 'r')), pdf, ""},
      // The bound is in bytes: 682 three-byte characters and two or three
      // ASCII letters are 2,048 and 2,049 bytes but under 700 characters.
      {"euros 2048 bytes", rejected(euros(682, "aa")), pdf, ""},
      {"euros 2049 bytes", rejected(euros(682, "aaa")), pdf, "Invalid extraction rejection"},
      {"reason 2049 ascii", rejected(std::string(kMaxRejectionReasonBytes + 1, 'r')), pdf, "Invalid extraction rejection"},
      {"reason empty", rejected(""), pdf, "Invalid extraction rejection"},
      {"reason blank", rejected(" \t\xE3\x80\x80"), pdf, "Invalid extraction rejection"},
      {"rejection skips passage checks", ExtractionResponse{1, docx.input_sha256, Rejected{"r"}}, docx, ""},
      {"10,000 passages", extracted(pdf, at_count), pdf, ""},
      {"10,001 passages", extracted(pdf, too_many), pdf, "Extraction passage count exceeds budget"},
      {"text at budget", extracted(pdf, at_text), pdf, ""},
      {"text over budget wins", extracted(pdf, over_text), pdf, "Extraction text exceeds byte budget"},
      {"blank and unordered pass", extracted(pdf, blank_unordered), pdf, ""},
      {"page 1000", extracted(pdf, {page(1000)}), pdf, ""},
      {"page 0", extracted(pdf, {page(0)}), pdf, "Invalid document source location"},
      {"page 1001", extracted(pdf, {page(1001)}), pdf, "Invalid document source location"},
      {"paragraph in pdf", extracted(pdf, {para(1)}), pdf, "Invalid document source location"},
      {"Page kind", extracted(pdf, {DocumentPassage{"t", {"Page", 1}}}), pdf, "Invalid document source location"},
      {"paragraph 10000", extracted(docx, {para(10'000)}), docx, ""},
      {"paragraph 10001", extracted(docx, {para(10'001)}), docx, "Invalid document source location"},
      {"page in docx", extracted(docx, {page(1)}), docx, "Invalid document source location"},
      {"line kind", extracted(docx, {DocumentPassage{"t", {"line", 1}}}), docx, "Invalid document source location"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_response(c.response, c.request)), c.message) << c.name;
}

}  // namespace
}  // namespace trovex::protocol
