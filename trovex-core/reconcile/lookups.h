// Small fixed lookups on an open index: indexed paths, file identities,
// passage pages, excerpts read back with proof that the file is unchanged,
// content digests, change revisions, media metadata and file counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/protocol/passage.h"

namespace trovex {

struct IndexedPassage {
  std::int64_t passage_id = 0;
  std::string path;
  std::string filename;
  std::string text;
  std::string kind;
  std::uint32_t number = 0;
  bool operator==(const IndexedPassage&) const = default;
};

struct DocumentExcerpt {
  std::int64_t passage_id = 0;
  std::string path;
  std::string filename;
  std::string text;  // at most `limit` characters of the passage
  std::string kind;
  std::uint32_t number = 0;
  bool operator==(const DocumentExcerpt&) const = default;
};

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileIdentity&) const = default;
};

struct IndexedFileCounts {
  std::uint64_t files = 0;
  std::uint64_t content_files = 0;
  bool operator==(const IndexedFileCounts&) const = default;
};

inline constexpr std::uint64_t kMaxPassagePage = 256;
inline constexpr std::uint64_t kMaxExcerptChars = 8'192;
inline constexpr std::size_t kMaxMediaTagBytes = 32'768;

// Exact, byte-for-byte comparison with the stored path.
Result<bool> is_path_indexed(IndexHandle& index, std::string_view path);

// Passages with a rowid above `after`, ascending, at most min(page, 256).
Result<std::vector<IndexedPassage>> list_passages_after(IndexHandle& index, std::int64_t after, std::uint64_t page);

// Absent when there is no row or the row is still marked for re-reading.
Result<std::optional<FileIdentity>> lookup_file_identity(IndexHandle& index, std::string_view path);

// The first `limit` characters of the passage at `source`, only while the
// file is exactly the one indexed (canonical path, size, time and digest);
// every other outcome is absent. Kind must be "page", "line" or "paragraph"
// and 1 <= limit <= 8192.
Result<std::optional<DocumentExcerpt>> read_document_excerpt(IndexHandle& index, std::string_view path,
                                                             const SourceLocation& source, std::uint64_t limit);

Result<std::optional<std::string>> lookup_extracted_sha256(IndexHandle& index, std::string_view path);

// Fails with "Media metadata file changed since indexing" when no row has
// that identity.
Result<std::int64_t> read_change_revision(IndexHandle& index, std::string_view path, std::uint64_t size,
                                          std::int64_t mtime);

// Stores a media file's tags and duration for the row with exactly this
// identity and revision, in one transaction.
Status write_media_metadata(IndexHandle& index, std::string_view path, std::string_view tags,
                            std::uint32_t duration_ms, std::uint64_t size, std::int64_t mtime,
                            std::int64_t change_revision);

// All rows, and those with non-empty content.
Result<IndexedFileCounts> count_indexed_files(IndexHandle& index);

}  // namespace trovex
