// Provisioning the model directory: each file of the manifest is kept when
// the cached copy matches its pinned size and digest, else downloaded from
// the model hub into a temporary file beside it, checked while it streams
// in, flushed and renamed into place. A failed download is tried three times
// in all; nothing else is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "trovex-assets/http_client.h"
#include "trovex-assets/model_manifest.h"

namespace trovex::assets {

// The public hub that serves repository files as
// /{repository}/resolve/{revision}/{path}.
inline constexpr std::string_view kModelHubHost = "huggingface.co";
inline constexpr int kDownloadAttempts = 3;
// The wait after the first failed attempt; doubled after the second, none
// after the last.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{250};

struct ProvisionSettings {
  std::string hub_base_url = "https://" + std::string(kModelHubHost);
  HttpSettings http;
  // How the waits between attempts are slept.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // The built-in manifest when absent.
  std::optional<Manifest> manifest;
};

// "{hub}/{repository}/resolve/{revision}/{path}".
std::string model_artifact_url(std::string_view hub_base_url, const Manifest& manifest, const Artifact& artifact);

// Whether `target` holds exactly the pinned bytes: false when it is absent or
// differs (its size is compared before a byte is read; the digest ignores
// letter case); an error when it cannot be opened otherwise, including when
// it is not a regular file. Reads only.
Result<bool> verify_cached_model_artifact(const std::filesystem::path& target, const Artifact& artifact);

// One attempt: GET `url`, stream the body through SHA-256 into a new
// ".trovex-model-XXXXXX.part" file beside `target`, and rename it over the
// target once size and digest match. `progress` follows the bytes received
// on top of `progress_base`. On failure the target is untouched and the
// temporary file gone.
Status download_model_artifact(const std::filesystem::path& target, const Artifact& artifact,
                               std::uint64_t& progress, std::uint64_t progress_base, HttpClient& client,
                               const std::string& url);

// "model artifact {path} failed after 3 attempts", caused by `last`.
Error make_retry_exhausted_error(Error last, const Artifact& artifact);

// Makes `model_dir` (with its parents) hold both files of the manifest.
// `progress` counts the bytes provisioned so far: files done plus the current
// download's bytes.
Status provision_model_assets(const std::filesystem::path& model_dir, std::uint64_t& progress,
                              const ProvisionSettings& settings = {});

}  // namespace trovex::assets
