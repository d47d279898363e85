/*
 * Takes a file from its path to its passages in two steps, with a later check that the file stayed
 * the same. The extension and the code-file test choose a class, the class sets the byte budget,
 * and the file is read whole into memory and hashed. Extraction then sends PDF and DOCX bytes to
 * the worker process and cuts everything else here. An absent result means there is no content to
 * index, whereas an error means that reading or extraction failed. The final check repeats the
 * same read and compares digest and metadata.
 */
#include "trovex-core/reconcile/document_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/platform/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "trovex-core/database/code_files.h"
#include "trovex-core/protocol/limits.h"
#include "trovex-core/protocol/records.h"
#include "trovex-core/reconcile/passage_cutting.h"
#include "trovex-core/worker_client/worker_client.h"

namespace trovex {

namespace {

constexpr std::array<std::string_view, 12> kTextExtensions = {
    "md", "sh", "txt", "yml", "csv", "css", "xml", "log", "json", "toml", "yaml", "html",
};

std::size_t budget_of(ContentClass content_class) {
  return content_class == ContentClass::kPdf || content_class == ContentClass::kDocx ? kDocumentByteBudget
                                                                                     : kTextByteBudget;
}

std::unexpected<Error> over_budget(std::size_t budget) { return failf("document input exceeds {} bytes", budget); }

// Reads to the end through a limit of budget + 1 bytes; the buffer never
// grows past that limit, so a file that grew during the read is caught.
Result<std::string> read_bounded(int fd, std::size_t size_hint, std::size_t budget) {
  // The one extra byte separates a file of exactly the budget, which is accepted, from a longer
  // one.
  const std::size_t limit = budget + 1;
  std::string buffer;
  // One byte more than the expected size lets an unchanged file finish without growing the buffer:
  // for 100 bytes the buffer is 101, the first read can fill 100, and the next returns 0.
  buffer.resize(std::min(size_hint + 1, limit));
  std::size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      // A full buffer at the limit already holds budget + 1 bytes, so the check after the loop
      // reports it as over budget.
      if (buffer.size() == limit) break;
      // Growth doubles but starts at 4096 bytes, so a file whose metadata says size 0 does not
      // crawl up from a one-byte buffer.
      buffer.resize(std::min(std::max<std::size_t>(buffer.size() * 2, 4096), limit));
    }
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the same read is simply repeated.
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > budget) return over_budget(budget);
  buffer.resize(filled);
  return buffer;
}

Error worker_error(const ExtractionWorkerError& error) { return Error(error.display()); }

}  // namespace

std::string document_extension(const std::filesystem::path& path) {
  std::string extension = file_extension(path.filename().native());
  if (!is_valid_utf8(extension)) return {};
  return extension;
}

ContentClass classify_document(const std::filesystem::path& path) {
  const std::string extension = document_extension(path);
  if (extension == "pdf") return ContentClass::kPdf;
  if (extension == "docx") return ContentClass::kDocx;
  if (is_code_file(path)) return ContentClass::kCode;
  if (std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) != kTextExtensions.end())
    return ContentClass::kText;
  return ContentClass::kOther;
}

Result<std::optional<DocumentSource>> read_document_source(const std::filesystem::path& path) {
  const ContentClass content_class = classify_document(path);
  if (content_class == ContentClass::kOther) return std::nullopt;
  const std::size_t budget = budget_of(content_class);
  // Reconciliation never follows a link, and admits only a regular file:
  // anything else would block or never end.
  using platform::FollowLinks;
  if (content_class == ContentClass::kCode || content_class == ContentClass::kText) {
    // A file over its limit by metadata carries no content; it is not read.
    auto probe = TROVEX_TRY(platform::open_regular_file(path, FollowLinks::kNo));
    // Oversized text or code is absent here, while an oversized PDF or DOCX reaches the size check
    // below and is an error. Text that grows past its budget between the two opens also becomes an
    // error.
    if (static_cast<std::uint64_t>(probe.status.st_size) > budget) return std::nullopt;
  }
  auto file = TROVEX_TRY(platform::open_regular_file(path, FollowLinks::kNo));
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  if (size > budget) return over_budget(budget);
  // The size was just checked against the budget, so the cast cannot lose bits. It is only a hint:
  // read_bounded goes by what it actually reads.
  std::string bytes = TROVEX_TRY(read_bounded(file.fd.get(), static_cast<std::size_t>(size), budget));
  std::string digest = sha256_hex(bytes);
  return DocumentSource{std::move(bytes), std::move(digest)};
}

Result<std::optional<PassageList>> extract_source_passages(const std::filesystem::path& path, DocumentSource source,
                                                           const ExtractionWorker& worker,
                                                           const std::atomic<bool>* stop) {
  const std::string extension = document_extension(path);
  if (extension == "pdf" || extension == "docx") {
    if (source.bytes.size() > protocol::kMaxInputBytes) return fail("Document input exceeds byte budget");
    RequestHeader header;
    header.version = protocol::kProtocolVersion;
    header.format = extension == "pdf" ? ExtractionFormat::kPdf : ExtractionFormat::kDocx;
    // The length must be taken before source.bytes is moved into the call below.
    header.input_bytes = source.bytes.size();
    // The source digest is of exactly these bytes: no second pass over them.
    header.input_sha256 = std::move(source.sha256);
    auto response = run_extraction_worker(worker, std::move(header), std::move(source.bytes), stop);
    // Two kinds of failure end up as errors: the run gave no response at all, or the worker
    // answered with a rejection and its reason.
    if (!response) return fail(worker_error(response.error()));
    if (auto* rejected = std::get_if<Rejected>(&response->outcome)) return fail(std::move(rejected->reason));
    return std::optional<PassageList>(std::move(std::get<Extracted>(response->outcome).passages));
  }
  const std::string_view text = source.bytes;
  // NUL is valid UTF-8, so the check that follows would let it through; it needs a test of its
  // own.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  // An absent result from the window cutter, for a file with too many windows, is passed on as it
  // is.
  if (is_code_file(path)) return cut_code_windows(text);
  return std::optional<PassageList>(cut_text_blocks(text));
}

Status verify_document_unchanged(const std::filesystem::path& path, std::string_view expected_sha256,
                                 const RecordedMetadata& recorded) {
  // The metadata is taken after the content, so a write that lands between the two steps can still
  // show up in the size or time.
  auto source = TROVEX_TRY(read_document_source(path));
  if (!source) return fail("Document source no longer readable");
  const RecordedMetadata current = TROVEX_TRY(stat_following_links(path));
  // The digest alone would accept a file rewritten with the same bytes; comparing size and time as
  // well makes that count as a change.
  if (source->sha256 != expected_sha256 || current.size != recorded.size || current.mtime_sec != recorded.mtime_sec ||
      current.mtime_nsec != recorded.mtime_nsec)
    return fail("Document changed during extraction; retry indexing; reconciliation rolled back");
  return {};
}

}  // namespace trovex
