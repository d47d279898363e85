// One unit of semantic indexing: a text passage or a media file, with the key
// and digests that decide whether its chunks can be carried over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "trovex-core/reconcile/lookups.h"

namespace trovex {

inline constexpr std::string_view kTextSource = "text";
inline constexpr std::string_view kMediaSource = "media";
// File names are hashed up to this many bytes, cut on a character boundary.
inline constexpr std::size_t kTitlePrefixBytes = 512;

struct SourceTask {
  std::string task_key;
  std::string path;
  std::string source_type;  // "text" or "media"
  std::string source_hash;  // empty for a media file that could not be fingerprinted
  std::string title_hash;   // empty for media
  std::string policy;
  // Text: the passage's row id; media: the negated row id of the file.
  std::int64_t passage_id = 0;
  bool operator==(const SourceTask&) const = default;
};

// SHA-256 hex of each field written as its byte length in decimal, ":" and
// its bytes, in order.
std::string hash_task_identity(std::initializer_list<std::string_view> fields);

// The longest prefix of `file_name` of at most 512 bytes that ends on a
// character boundary.
std::string_view title_prefix(std::string_view file_name);

// The task of one passage under the run's current fingerprint: its policy is
// that fingerprint without a variant.
SourceTask build_text_source_task(const IndexedPassage& passage, std::string_view fingerprint);

// The task of one media file; `content_sha256` is empty when fingerprinting
// the file failed.
SourceTask build_media_source_task(std::string_view path, std::int64_t file_row_id, std::string content_sha256,
                                   std::string_view fingerprint);

}  // namespace trovex
