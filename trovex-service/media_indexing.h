// The media phase of a full indexing run: every indexed image, video and
// audio file becomes chunk rows of the staging generation (one per image,
// per sampled frame, per audio window), reused when unchanged. A file that
// fails is recorded as a media failure and the run goes on; only the
// provider's own failures and the run's budgets end it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "trovex-media/fingerprint.h"
#include "trovex-media/media_policy.h"
#include "trovex-media/media_tools.h"
#include "trovex-media/probe.h"
#include "trovex-service/indexing_run.h"

namespace trovex {

inline constexpr std::uint64_t kImageFingerprintBudget = 67'108'864;  // 64 MiB
inline constexpr std::uint32_t kStillImageTokens = 280;
inline constexpr std::uint32_t kVideoFrameTokens = 70;

inline constexpr std::string_view kImageSource = "image";
inline constexpr std::string_view kVideoSource = "video";
inline constexpr std::string_view kAudioSource = "audio";

// "Media inference failed: " and the provider's error, marked so that it
// ends the run instead of failing one file.
Error inference_failure(const Error& provider_error);
bool is_inference_failure(const Error& error);

// One chunk of a media file, in one statement; refused when the file's row
// no longer has the fingerprint's path, size and time.
Status store_media_chunks(SemanticStore& store, std::int64_t generation, std::int64_t file_row_id,
                          std::uint64_t ordinal, const media::MediaFingerprint& fingerprint,
                          std::string_view source_type, std::uint32_t timestamp_ms, std::span<const float> vector);

// Drops the file's media chunks and records its failure (cut to 2,048
// characters).
Status record_media_error(SemanticStore& store, std::int64_t generation, std::string_view path,
                          std::string_view message);

// The probe's tags, one "name: value" line each, and its duration, on the
// lexical index's row of exactly this identity and revision.
Status store_media_tags(HybridSearchService& service, std::string_view path, std::uint64_t size,
                        std::int64_t mtime, const media::MediaProbe& probe, std::int64_t change_revision);

Status index_media_sources(HybridSearchService& service, std::int64_t generation, IndexingRun& run,
                           const media::MediaTools& tools, const media::MediaPolicy& policy);

}  // namespace trovex
