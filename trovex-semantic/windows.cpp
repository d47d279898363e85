// Text windows and document batches: the worker cuts a passage into
// windows, and each window it returns must be an exact slice of the passage,
// so that stored byte offsets always point at the embedded text.
#include <utility>

#include "base/text.h"
#include "trovex-semantic/gemma.h"

namespace trovex {

namespace {

bool on_char_boundary(std::string_view text, std::uint64_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

Result<std::vector<TextWindow>> GemmaWorkerSession::plan_windows(std::string_view passage, std::string_view title) {
  TROVEX_TRY(refuse_query_role());
  if (passage.size() > kMaxPassageBytes || is_blank(passage)) return fail("Passage must be nonempty and at most 1 MiB");
  WorkerRequest request;
  insert_request_member(request, "op", std::string("windows"));
  insert_request_member(request, "text", std::string(passage));
  insert_request_member(request, "title", std::string(title));
  const json::StrictValue answer = TROVEX_TRY(send_worker_request(request));

  std::vector<TextWindow> windows = TROVEX_TRY(decode_text_windows(answer));
  if (windows.empty() || windows.size() > kMaxWindowsPerPassage) return fail("Invalid Gemma window count");
  // Windows may overlap, leave gaps or come in any order; each must be
  // faithful, and the last one in answer order must reach the end.
  for (const TextWindow& window : windows) {
    const bool faithful = window.start_byte <= window.end_byte && window.end_byte <= passage.size() &&
                          on_char_boundary(passage, window.start_byte) &&
                          on_char_boundary(passage, window.end_byte) &&
                          passage.substr(window.start_byte, window.end_byte - window.start_byte) == window.text;
    if (!faithful) return fail("Gemma window does not match original source range");
  }
  if (windows.back().end_byte != passage.size()) return fail("Gemma windows did not cover the passage tail");
  return windows;
}

Result<std::vector<Embedding>> GemmaWorkerSession::embed_documents(std::span<const std::string> texts,
                                                                   std::string_view title) {
  TROVEX_TRY(refuse_query_role());
  // The count comes before any text is looked at.
  if (texts.empty() || texts.size() > kMaxDocumentBatch) return fail("Document batch size must be between 1 and 8");
  for (const std::string& text : texts) {
    if (text.size() > kMaxDocumentTextBytes || is_blank(text))
      return fail("Document window must be nonempty and at most 64 KiB");
  }
  WorkerRequest request;
  insert_request_member(request, "op", std::string("documents"));
  insert_request_member(request, "texts", std::vector<std::string>(texts.begin(), texts.end()));
  insert_request_member(request, "title", std::string(title));
  const json::StrictValue answer = TROVEX_TRY(send_worker_request(request));
  return validate_embedding_batch(answer, texts.size());
}

}  // namespace trovex
