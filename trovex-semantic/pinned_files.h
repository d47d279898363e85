// The check every model file passes before the worker is given it: its size
// and the SHA-256 of its whole content must equal the pins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "trovex-assets/pins/model_pins.h"

namespace trovex {

// "Missing Google EmbeddingGemma 2 model {path}; run explicit model setup
// first" over the system's open error.
Error missing_model_error(const std::filesystem::path& path, Error open_error);

// Opens the file (links followed; only a regular file: a directory, FIFO or
// device is refused as missing, without blocking), compares its size before
// reading anything, then hashes it in 64 KiB reads. Keeps nothing open.
Status verify_pinned_model_file(const std::filesystem::path& path, std::uint64_t pinned_bytes,
                                std::string_view pinned_sha256);

// The text model file inside `model_dir`, against the text model's pin.
Status verify_gemma_model_file(const std::filesystem::path& model_dir, const ModelPins& pins);

}  // namespace trovex
