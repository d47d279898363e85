/*
 * Brings the files of a manifest into a model directory, reusing those whose size and SHA-256
 * already match. For each entry, provision_model_assets validates it, verifies the cached copy and
 * otherwise runs download attempts. An attempt passes an ArtifactReceiver to the HTTP client,
 * which calls begin and then piece; finish must come last, once the client reports success. The
 * receiver writes through a TemporaryArtifact, whose destructor deletes the file unless persist
 * has renamed it. Progress is one counter owned by the caller and updated as pieces arrive.
 */
#include "trovex-assets/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/platform/fs.h"
#include "base/platform/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace trovex::assets {

namespace fs = std::filesystem;

namespace {

// Fresh names to draw before giving up on a directory full of them.
constexpr int kTemporaryNameDraws = 64;

// Six random letters or digits.
Result<std::string> random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // One 16-byte draw usually gives six usable characters, but enough bytes may be dropped to need
  // another.
  while (out.size() < 6) {
    std::array<std::byte, 16> bytes;
    TROVEX_TRY(platform::fill_random(bytes));
    for (std::byte b : bytes) {
      // 248 = 4 * 62: the bytes above it are dropped so that every
      // character is equally likely.
      const auto value = std::to_integer<unsigned>(b);
      // For example 247 % 62 is 61, the final '9', while 248 would wrap to 'A' a fifth time and is
      // dropped.
      if (value < 248 && out.size() < 6) out += kAlphabet[value % kAlphabet.size()];
    }
  }
  return out;
}

// A download's file until it is renamed into place; removed when dropped
// before that, whichever way the attempt ends.
class TemporaryArtifact {
 public:
  static Result<TemporaryArtifact> create(const fs::path& dir) {
    for (int draw = 0; draw < kTemporaryNameDraws; ++draw) {
      const fs::path path = dir / (".trovex-model-" + TROVEX_TRY(random_suffix()) + ".part");
      // O_EXCL makes the open fail when the name exists, so another download's file is never
      // reused or truncated.
      platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd) return TemporaryArtifact(path, std::move(fd));
      // Only a taken name is worth another draw; other errors would recur with any name.
      if (errno != EEXIST)
        return fail(Error::io(errno).context(fmt::format("create temporary model file {}", path_to_text(path))));
    }
    return fail(Error::io(EEXIST).context(
        fmt::format("create temporary model file in {}", path_to_text(dir))));
  }

  // Clearing the source's owned_ leaves one object responsible for deletion, so destroying the
  // moved-from one does not unlink the live file.
  TemporaryArtifact(TemporaryArtifact&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), owned_(std::exchange(other.owned_, false)) {}
  TemporaryArtifact& operator=(TemporaryArtifact&&) = delete;
  ~TemporaryArtifact() {
    fd_.reset();
    if (owned_) ::unlink(path_.c_str());
  }

  Status write(std::string_view bytes) {
    // write may take fewer bytes than asked: if 6 of 10 are taken, the loop continues with the
    // last 4. An interrupted call is repeated with nothing consumed.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::io(errno).context(fmt::format("write {}", path_to_text(path_))));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status flush() {
    if (auto synced = platform::sync_file(fd_.get()); !synced)
      return fail(std::move(synced).error().context(fmt::format("flush {}", path_to_text(path_))));
    return {};
  }

  // Renames the file over `target` and makes the rename durable; from the
  // rename on the file is the target's and no longer removed here.
  Status persist(const fs::path& target) {
    TROVEX_TRY_CTX(platform::replace_file(path_, target), "atomically replace model artifact");
    // Cleared straight after the rename because the steps below can still return early, and the
    // destructor must not unlink a name this object has given up.
    owned_ = false;
    fd_.reset();
    // The rename is an entry in the directory, so the directory itself is synced; syncing the file
    // covers only its contents.
    platform::UniqueFd dir(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(Error::io(errno).context("atomically replace model artifact"));
    TROVEX_TRY_CTX(platform::sync_file(dir.get()), "atomically replace model artifact");
    return {};
  }

 private:
  TemporaryArtifact(fs::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  fs::path path_;
  platform::UniqueFd fd_;
  bool owned_ = true;
};

// Checks the response as it streams in: the stated length, then the
// target's directory, before any file exists; the running total against the
// pin before a piece is written.
class ArtifactReceiver final : public ResponseReceiver {
 public:
  // Keeps references to dir, artifact and progress, which must outlive the receiver. One receiver
  // serves one attempt, as its digest and byte count are never reset.
  ArtifactReceiver(const fs::path& dir, const Artifact& artifact, std::uint64_t& progress, std::uint64_t base)
      : dir_(dir), artifact_(artifact), progress_(progress), base_(base) {}

  Status begin(std::optional<std::uint64_t> content_length) override {
    // A response without a stated length is let through here; piece and finish still hold it to
    // the pinned size.
    if (content_length && *content_length != artifact_.bytes)
      return fail("model artifact response length differs from pinned size");
    if (dir_.empty()) return fail("model artifact has no parent directory");
    file_.emplace(TROVEX_TRY(TemporaryArtifact::create(dir_)));
    return {};
  }

  Status piece(std::string_view bytes) override {
    received_ += bytes.size();
    // Checked before writing, so an endless response cannot put more than the pinned size on disk.
    if (received_ > artifact_.bytes) return fail("model artifact exceeds pinned size");
    TROVEX_TRY(file_->write(bytes));
    digest_.update(bytes);
    // With a base of 1000 and 300 bytes received so far, progress reads 1300.
    progress_ = base_ + received_;
    return {};
  }

  Status finish(const fs::path& target) {
    // Catches a body that ended early, which piece cannot notice. The digest is finished only when
    // the size is right.
    if (received_ != artifact_.bytes || !ascii_iequals(digest_.finish_hex(), artifact_.sha256))
      return fail("model artifact size or SHA-256 mismatch");
    // The contents must reach the disk before the rename, or a crash could leave the target name
    // on incomplete data.
    TROVEX_TRY(file_->flush());
    return file_->persist(target);
  }

 private:
  const fs::path& dir_;
  const Artifact& artifact_;
  std::uint64_t& progress_;
  const std::uint64_t base_;
  std::optional<TemporaryArtifact> file_;
  Sha256 digest_;
  std::uint64_t received_ = 0;
};

}  // namespace

std::string model_artifact_url(std::string_view hub_base_url, const Manifest& manifest, const Artifact& artifact) {
  // The parts are joined as they are, without escaping, so a base URL ending in a slash would
  // yield a double slash.
  return fmt::format("{}/{}/resolve/{}/{}", hub_base_url, manifest.export_repository, manifest.revision,
                     artifact.path);
}

Result<bool> verify_cached_model_artifact(const fs::path& target, const Artifact& artifact) {
  auto opened = platform::open_regular_file(target, platform::FollowLinks::kYes);
  if (!opened) {
    if (opened.error().io_code() == ENOENT) return false;
    return fail(std::move(opened).error().context("open cached model artifact"));
  }
  if (static_cast<std::uint64_t>(opened->status.st_size) != artifact.bytes) return false;

  // Reads at most one byte past the pin: a file that grew since its size was
  // taken is told from one that matches.
  std::vector<char> buffer(kStreamPieceBytes);
  Sha256 digest;
  std::uint64_t total = 0;
  while (true) {
    // With a pin of 100, the first read may ask for up to 101 bytes. After 100 are read, one more
    // is asked for: end of file ends the loop, while a byte brings the total to 101 and returns
    // false.
    const std::uint64_t left = artifact.bytes + 1 - total;
    const ssize_t n = ::read(opened->fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > artifact.bytes) return false;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The total is compared again because the file may have shrunk since its size was taken.
  return total == artifact.bytes && ascii_iequals(digest.finish_hex(), artifact.sha256);
}

Status download_model_artifact(const fs::path& target, const Artifact& artifact, std::uint64_t& progress,
                               std::uint64_t progress_base, HttpClient& client, const std::string& url) {
  // Declared before the receiver, which refers to it. A target that is a bare file name gives an
  // empty path here, which begin refuses.
  const fs::path dir = target.parent_path();
  ArtifactReceiver receiver(dir, artifact, progress, progress_base);
  auto got = client.get(url, receiver);
  if (!got) {
    GetFailure& failure = got.error();
    switch (failure.stage) {
      case GetStage::kRequest: return fail(std::move(failure.error).context("request model artifact"));
      case GetStage::kBody: return fail(std::move(failure.error).context("read model artifact stream"));
      // These errors come from begin or piece and already say what failed, so no context is added.
      case GetStage::kReceiver: return fail(std::move(failure.error));
    }
  }
  return receiver.finish(target);
}

// The text states the full number of attempts, so this fits only after the last one has failed.
Error make_retry_exhausted_error(Error last, const Artifact& artifact) {
  return std::move(last).context(
      fmt::format("model artifact {} failed after {} attempts", artifact.path, kDownloadAttempts));
}

Status provision_model_assets(const fs::path& model_dir, std::uint64_t& progress, const ProvisionSettings& settings) {
  const Manifest manifest = settings.manifest ? *settings.manifest : TROVEX_TRY(load_builtin_manifest());
  HttpClient client = TROVEX_TRY(HttpClient::create(settings.http));
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) return fail(Error::io(ec.value()).context("create model cache directory"));

  progress = 0;
  // Pinned bytes of the files already finished, whether cached or downloaded; the base for the
  // next download's progress.
  std::uint64_t done = 0;
  for (const Artifact& artifact : manifest.files) {
    // A manifest given in the settings has not passed load_manifest, and its path is about to be
    // joined to the model directory.
    TROVEX_TRY(check_artifact_entry(artifact));
    const fs::path target = model_dir / artifact.path;
    // An error while verifying ends provisioning at once; only a false result leads to a download.
    if (!TROVEX_TRY(verify_cached_model_artifact(target, artifact))) {
      const std::string url = model_artifact_url(settings.hub_base_url, manifest, artifact);
      std::optional<Error> last;
      for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        Status downloaded = download_model_artifact(target, artifact, progress, done, client, url);
        if (downloaded) {
          last.reset();
          break;
        }
        last = std::move(downloaded).error();
        // Takes back the failed attempt's bytes, so that the next attempt does not start from an
        // inflated count.
        progress = done;
        // Waits 250 ms after the first failure (1 << 0) and 500 ms after the second (1 << 1).
        if (attempt + 1 < kDownloadAttempts) settings.sleep(kFirstRetryDelay * (1 << attempt));
      }
      if (last) return fail(make_retry_exhausted_error(std::move(*last), artifact));
    }
    done += artifact.bytes;
    progress = done;
  }
  return {};
}

}  // namespace trovex::assets
