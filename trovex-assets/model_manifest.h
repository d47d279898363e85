// The built-in model manifest: which two files make up the model, where the
// download fetches them from and what their bytes must be. The text is made
// from the model pins and decoded and validated anew on every load; the
// default model cache directory of `setup` lives here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trovex-assets/pins/model_pins.h"

namespace trovex::assets {

struct Artifact {
  std::string path;  // one plain file name: in the download URL and in the model directory
  std::uint64_t bytes = 0;
  std::string sha256;  // hexadecimal, either letter case
  bool operator==(const Artifact&) const = default;
};

struct Manifest {
  std::string model_id;
  std::string export_repository;
  std::string revision;
  std::vector<Artifact> files;
};

// The manifest text for `pins`: one JSON object, members in a fixed order;
// besides the members the decoder reads it carries the model's descriptive
// members (dimensions, quantization, prompts), which nothing reads.
std::string manifest_text(const ModelPins& pins);

// Decodes a manifest: an object with `model_id`, `export_repository`,
// `revision` and `files` each exactly once (other members skipped), or an
// array of those four values; each file likewise `path`, `bytes`, `sha256`
// or an array of three. Nothing but whitespace may follow the value.
Result<Manifest> parse_manifest_json(std::string_view text);

// The checks of one entry, else "invalid artifact path, size, or digest":
// the path is one plain Windows path component (not empty, ".", "..", no
// drive such as "C:", no slash or backslash anywhere, no NUL), the size is
// above 0, the digest 64 hexadecimal digits of either case.
Status check_artifact_entry(const Artifact& artifact);

// Decodes and validates a manifest text whose two sizes must add up to
// `pinned_total_bytes`; the checks run in a fixed order, so that of two
// faults the same one is always reported.
Result<Manifest> load_manifest(std::string_view text, std::uint64_t pinned_total_bytes);

// load_manifest on the text made from the built-in pins; never cached.
Result<Manifest> load_builtin_manifest();

// The per-user data directory joined with "models" and "embeddinggemma2";
// created by nothing here.
Result<std::filesystem::path> default_model_cache_dir();

}  // namespace trovex::assets
