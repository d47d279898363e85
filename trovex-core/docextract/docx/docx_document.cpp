/*
 * Opens an in-memory DOCX as a ZIP archive, copies word/document.xml into a string and hands it to
 * extract_paragraphs. The entry count and the part's declared size are checked before anything is
 * unpacked, its real size and encoding afterwards. The XML walk therefore gets only bounded, valid
 * UTF-8.
 */
#include "trovex-core/docextract/docx/docx_document.h"

#include <memory>
#include <string>

#include <zip.h>

#include "base/text.h"
#include "trovex-core/docextract/extract_document.h"

namespace trovex::docx {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// The entry's content through a cap of `limit` bytes; the checksum is only
// known once the whole entry was read.
Result<std::string> read_capped(zip_t* archive, zip_uint64_t index, std::size_t limit) {
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(zip_error_text(zip_get_error(archive)));
  std::string out;
  char chunk[65536];
  while (out.size() < limit) {
    // Asking for no more than the room left keeps the result within limit, however far the entry
    // unpacks.
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    zip_int64_t n = zip_fread(file.get(), chunk, want);
    if (n < 0) return fail(zip_error_text(zip_file_get_error(file.get())));
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::vector<DocumentPassage>> extract_docx(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip won't free the buffer; it reads from it in place, so bytes must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(Error(text).context("invalid DOCX ZIP container"));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // An opened archive owns the source, but a failed open leaves it with the caller.
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(Error(text).context("invalid DOCX ZIP container"));
  }
  zip_error_fini(&error);

  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || static_cast<zip_uint64_t>(entries) > kDocxEntryLimit)
    return failf("DOCX exceeds {} archive entries", kDocxEntryLimit);

  zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", ZIP_FL_ENC_RAW);
  if (index < 0)
    return fail(Error(zip_error_text(zip_get_error(archive.get()))).context("DOCX lacks word/document.xml"));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
    return fail(Error(zip_error_text(zip_get_error(archive.get()))).context("DOCX XML must be valid UTF-8"));
  // The declared size may be absent or wrong, so this is just an early refusal.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > kDocxMainPartLimit)
    return failf("DOCX document XML exceeds {} bytes", kDocxMainPartLimit);

  // The extra byte tells a full part from an oversized one: 8,388,608 bytes pass, while 8,388,609
  // are refused below. It also makes a part of exactly the limit read on to its end, where the
  // checksum is compared.
  auto xml = read_capped(archive.get(), static_cast<zip_uint64_t>(index), kDocxMainPartLimit + 1);
  if (!xml) return fail(std::move(xml.error()).context("DOCX XML must be valid UTF-8"));
  if (xml->size() > kDocxMainPartLimit) return failf("DOCX document XML exceeds {} bytes", kDocxMainPartLimit);
  if (!is_valid_utf8(*xml))
    return fail(Error("stream did not contain valid UTF-8").context("DOCX XML must be valid UTF-8"));
  return extract_paragraphs(*xml);
}

}  // namespace trovex::docx
