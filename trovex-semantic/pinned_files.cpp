/*
 * Compares a model file with its pinned length and digest, cheapest check first: open, size, then
 * the whole content. The text model goes through the same routine as other pinned files, with its
 * path and pin filled in. An open failure is wrapped in the setup hint, while a read failure is
 * passed on as a system error.
 */
#include "trovex-semantic/pinned_files.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/fs.h"
#include "base/sha256.h"
#include "base/text.h"

namespace trovex {

namespace {

constexpr std::size_t kHashReadBytes = 65'536;

}  // namespace

Error missing_model_error(const std::filesystem::path& path, Error open_error) {
  return std::move(open_error.context(
      "Missing Google EmbeddingGemma 2 model " + path_to_text(path) + "; run explicit model setup first"));
}

Status verify_pinned_model_file(const std::filesystem::path& path, std::uint64_t pinned_bytes,
                                std::string_view pinned_sha256) {
  Result<platform::RegularFile> file = platform::open_regular_file(path, platform::FollowLinks::kYes);
  if (!file) return fail(missing_model_error(path, std::move(file.error())));
  if (static_cast<std::uint64_t>(file->status.st_size) != pinned_bytes) {
    return fail("EmbeddingGemma 2 model size mismatch");
  }
  Sha256 hash;
  std::vector<char> buffer(kHashReadBytes);
  for (;;) {
    const ssize_t got = ::read(file->fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so repeating it skips nothing.
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (got == 0) break;
    // A read may return less than the buffer holds, so only the bytes received are hashed; the
    // rest is left over from earlier.
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (hash.finish_hex() != pinned_sha256) return fail("EmbeddingGemma 2 model SHA256 mismatch");
  return {};
}

Status verify_gemma_model_file(const std::filesystem::path& model_dir, const ModelPins& pins) {
  return verify_pinned_model_file(model_dir / pins.text_model.file_name, pins.text_model.bytes,
                                  pins.text_model.sha256);
}

}  // namespace trovex
