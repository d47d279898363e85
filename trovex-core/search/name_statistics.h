// Trigram document frequencies of indexed names: the snapshot in
// `name_frequencies`, the most frequent of them in the handle's cache, and a
// few warm-up searches so the first real search finds the index loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-core/database/index_handle.h"

namespace trovex {

// Rebuilds the snapshot when the index changed since the last rebuild,
// reloads the cache with the 4,096 most frequent trigrams, runs the warm-up
// searches and returns the number of cached entries.
Result<std::uint64_t> refresh_name_statistics(IndexHandle& index);

// The warm-up words of file names: runs of Unicode alphabetic characters of
// at least 3 characters, at most the first 3 of each name, sorted by bytes
// without repeats.
std::vector<std::string> warm_up_name_words(const std::vector<std::string>& file_names);

// The warm-up words of a content sample: the first 3 White_Space-separated
// words made only of alphabetic or numeric characters, in order, repeats kept.
std::vector<std::string> warm_up_content_words(std::string_view sample);

}  // namespace trovex
