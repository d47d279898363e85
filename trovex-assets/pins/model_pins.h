// The pinned model: which two files the embedding runtime hands to the
// worker, their sizes and SHA-256 digests, and the model hub revision they
// come from. Everything that names the model derives from one `ModelPins`
// value: the embedder identity, the media model identity of the generation
// fingerprint, the built-in download manifest and the file checks made
// before the worker starts and before its first media request.
//
// The values live in one translation unit (model_pins.cpp) so that the test
// build of `trovex` can link a generated unit for small fixture model files
// instead; nothing else may define `builtin_model_pins`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovex {

// Fixed names of the model; not pins (they never change with a revision).
inline constexpr std::string_view kModelId = "google/embeddinggemma-2";
inline constexpr std::string_view kModelExportRepository = "ggml-org/embeddinggemma-2-GGUF";
inline constexpr std::string_view kTextModelFileName = "embeddinggemma-2-Q8_0.gguf";
inline constexpr std::string_view kProjectorFileName = "mmproj-embeddinggemma-2-Q8_0.gguf";

// The form of a pinned revision and digest.
inline constexpr std::size_t kRevisionHexDigits = 40;
inline constexpr std::size_t kSha256HexDigits = 64;

// One pinned file of the model directory.
struct FilePin {
  std::string file_name;  // one plain path component
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const FilePin&) const = default;
};

struct ModelPins {
  std::string revision;  // 40 lower-case hexadecimal digits
  FilePin text_model;    // file_name == kTextModelFileName
  FilePin projector;     // file_name == kProjectorFileName
  // True while the values are stand-ins, not those of the published files:
  // then no real model file passes the pinned check.
  bool placeholder = false;

  // Both sizes together: what a full download fetches.
  std::uint64_t total_bytes() const { return text_model.bytes + projector.bytes; }
  bool operator==(const ModelPins&) const = default;
};

// The pins this program was built with.
const ModelPins& builtin_model_pins();

// "google/embeddinggemma-2:{revision}:q8_0:llama-b11461-no-logits-v1:mean:l2:
// query512:doc2048:windows-overlap128:prompts-v1" (150 characters for a
// 40-digit revision): names the text embeddings as a whole; compared and
// stored, never parsed.
std::string embedder_identity(const ModelPins& pins);

// "google/embeddinggemma-2:{revision}:q8_0:llama-b11461-no-logits-v1:mtmd:
// mean:l2:rgb-catmullrom48-exif-largejpeg-scaled-v2:pcm16k30s-v1" (163
// characters): names the media embeddings and their preprocessing.
std::string media_model_identity(const ModelPins& pins);

// Whether `text` is exactly `digits` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace trovex
