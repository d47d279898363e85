/*
 * Builds the units of work for semantic indexing. The task key is hashed from what identifies a
 * source, while its content goes into a separate digest, so an edited passage keeps its key.
 */
#include "trovex-service/source_task.h"

#include <fmt/format.h>

#include "base/sha256.h"
#include "trovex-service/fingerprint.h"

namespace trovex {

namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

// The length prefix keeps field boundaries distinct: "ab","c" hashes as "2:ab1:c", but "a","bc" as
// "1:a2:bc".
std::string hash_task_identity(std::initializer_list<std::string_view> fields) {
  Sha256 hash;
  for (const std::string_view field : fields) {
    hash.update(fmt::format("{}:", field.size()));
    hash.update(field);
  }
  return hash.finish_hex();
}

std::string_view title_prefix(std::string_view file_name) {
  // If byte 512 continues a UTF-8 character, the cut moves back to that character's first byte.
  // Shorter names are kept whole.
  std::size_t n = std::min(kTitlePrefixBytes, file_name.size());
  while (n != 0 && n < file_name.size() && is_continuation_byte(file_name[n])) --n;
  return file_name.substr(0, n);
}

SourceTask build_text_source_task(const IndexedPassage& passage, std::string_view fingerprint) {
  return SourceTask{
      .task_key = hash_task_identity({kTextSource, passage.path, passage.kind, fmt::format("{}", passage.number)}),
      .path = passage.path,
      .source_type = std::string(kTextSource),
      .source_hash = sha256_hex(passage.text),
      .title_hash = sha256_hex(title_prefix(passage.filename)),
      .policy = strip_fingerprint_variant(fingerprint),
      .passage_id = passage.passage_id,
  };
}

SourceTask build_media_source_task(std::string_view path, std::int64_t file_row_id, std::string content_sha256,
                                   std::string_view fingerprint) {
  // Negating the row id keeps media apart from positive passage ids in the same field.
  return SourceTask{
      .task_key = hash_task_identity({kMediaSource, path}),
      .path = std::string(path),
      .source_type = std::string(kMediaSource),
      .source_hash = std::move(content_sha256),
      .title_hash = {},
      .policy = std::string(fingerprint),
      .passage_id = -file_row_id,
  };
}

}  // namespace trovex
