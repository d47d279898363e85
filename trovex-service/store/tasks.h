// The life of one source task in a staging generation: started, completed
// with its chunks labelled, or failed with its chunks removed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "trovex-service/source_task.h"
#include "trovex-service/store.h"

namespace trovex {

inline constexpr std::size_t kMaxTaskKeyBytes = 256;
inline constexpr std::size_t kMaxTaskPathBytes = 32'768;
inline constexpr std::size_t kMaxTaskHashBytes = 256;
inline constexpr std::size_t kMaxPolicyBytes = 4096;
// Stored failure texts are cut to this many characters.
inline constexpr std::size_t kMaxTaskMessageChars = 2048;

// The checks every task passes before it is stored; changes nothing.
Status parse_source_task_fields(const SourceTask& task);

// Makes the task 'running' (attempts + 1), unless the generation already
// holds it 'done' with the same identity, which is left alone.
Status start_source_task(SemanticStore& store, std::int64_t generation, const SourceTask& task);

// Removes the task's chunks (labelled or by location) and records the failure.
Status fail_source_task(SemanticStore& store, std::int64_t generation, const SourceTask& task,
                        std::string_view message);

// Labels the task's chunks and marks it 'done' once exactly `chunks` of them
// are in place.
Status complete_source_task(SemanticStore& store, std::int64_t generation, const SourceTask& task,
                            std::uint64_t chunks);

Result<std::int64_t> read_corpus_revision(SemanticStore& store);

// Shared with the donor copy: marks a task of the given identity 'done' with
// its chunk count; returns the number of rows changed.
Result<std::int64_t> mark_task_done(sql::Connection& connection, std::int64_t generation, const SourceTask& task,
                                    std::int64_t chunks);
Status forget_media_error(sql::Connection& connection, std::int64_t generation, std::string_view path);

}  // namespace trovex
