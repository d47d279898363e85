// Which files carry indexable content, reading them under their byte budget,
// and turning them into passages: PDF and DOCX through the extraction worker
// process, text and code cut into line windows here.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/protocol/passage.h"
#include "trovex-core/reconcile/file_metadata.h"

namespace trovex {

// One file read for indexing: the whole file within its class budget and the
// SHA-256 hex of exactly those bytes.
struct DocumentSource {
  std::string bytes;
  std::string sha256;
};

enum class ContentClass { kPdf, kDocx, kCode, kText, kOther };

inline constexpr std::size_t kDocumentByteBudget = 33'554'432;  // PDF, DOCX
inline constexpr std::size_t kTextByteBudget = 2'097'152;       // text, code

// The extension of the path's file name, ASCII lower-cased; empty when there
// is none or it is not valid UTF-8.
std::string document_extension(const std::filesystem::path& path);

// PDF and DOCX first, then the code-file test, then the text extensions.
ContentClass classify_document(const std::filesystem::path& path);

// No source for class "other" (no file is opened) and for text or code over
// 2 MiB by metadata. Errors: the operating system's I/O error unchanged, or
// "document input exceeds {} bytes" when more than the budget is found.
Result<std::optional<DocumentSource>> read_document_source(const std::filesystem::path& path);

using PassageList = std::vector<DocumentPassage>;

// The passages of a file read by read_document_source. No list for text or
// code holding a NUL byte, invalid UTF-8 or needing over 10,000 code windows.
// PDF and DOCX always go to the extraction worker process; its rejection
// reason or run failure is the error. Setting `stop` ends a worker run early.
Result<std::optional<PassageList>> extract_source_passages(const std::filesystem::path& path, DocumentSource source,
                                                           const ExtractionWorker& worker,
                                                           const std::atomic<bool>* stop = nullptr);

// Reads the file again; fails unless it still has `expected_sha256`, the
// recorded size and the recorded last-write time.
Status verify_document_unchanged(const std::filesystem::path& path, std::string_view expected_sha256,
                                 const RecordedMetadata& recorded);

}  // namespace trovex
