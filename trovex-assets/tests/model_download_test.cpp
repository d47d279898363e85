// Provisioning against the loopback hub with the test authority and small
// pinned files: what is kept, what is downloaded, how each failure reads and
// what it leaves on disk, and how attempts are retried.
#include "trovex-assets/model_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "base/sha256.h"
#include "base/text.h"
#include "trovex-assets/tests/testing/loopback_hub.h"

namespace trovex::assets {
namespace {

namespace fs = std::filesystem;
using testing::HubReply;
using testing::LoopbackHub;

// Reads in binary mode, so bytes compare exactly. A file that can't be opened reads as an empty
// string, so compare with known content, or use fs::exists, to tell a missing file from an empty
// one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories and replaces what the file held. The unnamed stream is closed
// at the end of the statement, so the bytes can be read back right after the call.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Changes ASCII letters only and ignores the locale, which is enough for hex digests: "0a9f"
// becomes "0A9F".
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Lists the messages from the outermost layer to the root cause, so a test can compare the whole
// chain and notice a missing or extra layer.
std::vector<std::string> chain_of(const Error& error) {
  std::vector<std::string> out;
  for (const auto& layer : error.chain()) out.push_back(layer.message);
  return out;
}

// Finds temporary files by their name prefix and returns bare file names. With the error_code form
// a directory that doesn't exist gives an empty list instead of an exception.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(".trovex-model-")) out.push_back(entry.path().filename());
  return out;
}

// Tells whether a file was touched: a file renamed into place brings another inode, and a rewrite
// in place changes the modification time. Equal values in both fields mean the file was left
// alone.
struct FileIdentity {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Joins seconds and nanoseconds into one number: 2 s and 5 ns become 2000000005. Whole seconds
  // would miss a rewrite that follows quickly.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Each test gets its own temporary directory, authority and hub, plus a manifest whose sizes and
// digests are computed from the bytes the hub serves. Unless a test changes the script or the
// manifest, provisioning therefore succeeds.
class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern_dir[] = "/tmp/trovex-download-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern_dir), nullptr);
    dir_ = pattern_dir;
    // Only the temporary directory exists at this point. Provisioning has to create both cache and
    // models itself.
    model_dir_ = dir_ / "cache" / "models";
    // Several pieces for the text model, less than one for the projector.
    text_ = testing::varied_bytes(200 * 1024 + 123, 1);
    projector_ = testing::varied_bytes(5000, 2);
    manifest_.model_id = "google/embeddinggemma-2";
    manifest_.export_repository = "ggml-org/embeddinggemma-2-GGUF";
    manifest_.revision = "0123456789abcdef0123456789abcdef01234567";
    // The order matters: files are provisioned in manifest order, so the text model is finished,
    // or has failed, before the projector is looked at.
    manifest_.files = {{"embeddinggemma-2-Q8_0.gguf", text_.size(), sha256_hex(text_)},
                       {"mmproj-embeddinggemma-2-Q8_0.gguf", projector_.size(), sha256_hex(projector_)}};
    // The path is the repository, "resolve", the revision and the file name. It must agree with
    // the manifest fields above, as provisioning builds its URLs from those.
    text_path_ = "/ggml-org/embeddinggemma-2-GGUF/resolve/0123456789abcdef0123456789abcdef01234567/"
                 "embeddinggemma-2-Q8_0.gguf";
    projector_path_ = "/ggml-org/embeddinggemma-2-GGUF/resolve/0123456789abcdef0123456789abcdef01234567/"
                      "mmproj-embeddinggemma-2-Q8_0.gguf";
    hub_.script(text_path_, {HubReply{.body = text_}});
    hub_.script(projector_path_, {HubReply{.body = projector_}});
  }
  void TearDown() override {
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Built anew on each call from the current manifest_, so a test can change the manifest and then
  // simply call provision(). The sleep callback holds a pointer to the fixture and must not
  // outlive it.
  ProvisionSettings settings() {
    ProvisionSettings s;
    s.hub_base_url = hub_.https_url();
    s.http.root_certificates_pem = certificates_.ca_pem;
    // Reports every variable as unset, so proxy settings of the machine running the tests have no
    // effect.
    s.http.environment = [](std::string_view) { return std::nullopt; };
    // Short enough for the stall cases to finish quickly. The value shows up in their expected
    // message as "1 s".
    s.http.wait_timeout = std::chrono::milliseconds(1000);
    s.manifest = manifest_;
    // Records the requested wait and returns at once, so retry tests can check the delays without
    // spending them.
    s.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    return s;
  }

  Status provision(std::uint64_t* progress_out = nullptr) {
    // Starts at a value no test expects, so a result of 0 or of a file size proves that
    // provisioning set the counter itself.
    std::uint64_t progress = 12345;
    Status status = provision_model_assets(model_dir_, progress, settings());
    if (progress_out) *progress_out = progress;
    return status;
  }

  // For the tests that call download_model_artifact directly. It has the same trust, environment
  // and timeout as a provisioning run.
  HttpClient client() {
    HttpSettings s = settings().http;
    return std::move(*HttpClient::create(std::move(s)));
  }

  fs::path text_target() const { return model_dir_ / "embeddinggemma-2-Q8_0.gguf"; }
  fs::path projector_target() const { return model_dir_ / "mmproj-embeddinggemma-2-Q8_0.gguf"; }

  testing::TestCertificates certificates_ = testing::make_test_certificates();
  // Built from certificates_, which must therefore stay declared above it.
  LoopbackHub hub_{certificates_};
  fs::path dir_, model_dir_;
  std::string text_, projector_;
  Manifest manifest_;
  std::string text_path_, projector_path_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ModelDownloadTest, DownloadsIntoANewDirectoryThenKeepsWhatMatches) {
  std::uint64_t progress = 0;
  ASSERT_TRUE(provision(&progress).has_value());
  EXPECT_EQ(read_file(text_target()), text_);
  EXPECT_EQ(read_file(projector_target()), projector_);
  // 204923 bytes of text model and 5000 of projector give 209923.
  EXPECT_EQ(progress, text_.size() + projector_.size());
  EXPECT_TRUE(leftovers(model_dir_).empty());
  EXPECT_EQ(hub_.requests().size(), 2u);
  // Waits belong to retries only. Two downloads that succeed at the first attempt ask for none.
  EXPECT_TRUE(sleeps_.empty());

  // A second run, with the digests now in upper case: no request, nothing
  // rewritten.
  const FileIdentity text_before = identity_of(text_target()), projector_before = identity_of(projector_target());
  // A cached file must not be fetched again merely because the manifest spells its digest in the
  // other letter case.
  for (Artifact& file : manifest_.files) file.sha256 = upper(file.sha256);
  ASSERT_TRUE(provision(&progress).has_value());
  EXPECT_EQ(hub_.requests().size(), 2u);
  EXPECT_EQ(identity_of(text_target()), text_before);
  EXPECT_EQ(identity_of(projector_target()), projector_before);
  // Files that are kept count towards progress too, so a run without downloads still ends at the
  // full total.
  EXPECT_EQ(progress, text_.size() + projector_.size());

  // Upper-case digests also match a download.
  fs::remove(projector_target());
  // The text model is kept and only the removed projector is fetched, which takes the request
  // count from 2 to 3.
  ASSERT_TRUE(provision().has_value());
  EXPECT_EQ(read_file(projector_target()), projector_);
  EXPECT_EQ(hub_.requests().size(), 3u);
}

TEST_F(ModelDownloadTest, CachedFilesAreJudgedBySizeThenDigest) {
  std::string changed = text_;
  // Flipping one bit keeps the size the same, so only the digest can reveal the change.
  changed[text_.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::string cached;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"matching", text_, true},
      {"one changed byte", changed, false},
      {"one byte longer", text_ + "x", false},
      {"one byte shorter", text_.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again in every round, because the round before left a correct file behind. The
    // projector is put in place as well, so the text model is the only file that may need a
    // request.
    write_file(text_target(), c.cached);
    write_file(projector_target(), projector_);
    const FileIdentity before = identity_of(text_target());
    // The check alone changes nothing.
    EXPECT_EQ(verify_cached_model_artifact(text_target(), manifest_.files[0]).value(), c.kept);
    EXPECT_EQ(read_file(text_target()), c.cached);
    // The hub keeps counting over all rounds, so each round compares with the count at its own
    // start.
    const std::size_t requests = hub_.requests_for(text_path_).size();
    ASSERT_TRUE(provision().has_value());
    EXPECT_EQ(read_file(text_target()), text_);
    EXPECT_EQ(hub_.requests_for(text_path_).size(), requests + (c.kept ? 0 : 1));
    // A kept file must be the very same file, and a rejected one must have been replaced. Equal
    // content alone wouldn't show the difference.
    EXPECT_EQ(identity_of(text_target()) == before, c.kept);
  }
  EXPECT_TRUE(hub_.requests_for(projector_path_).empty());
  // A missing file, or one below a missing directory, gives a plain false and no error: it is
  // simply something to download.
  EXPECT_FALSE(verify_cached_model_artifact(dir_ / "absent", manifest_.files[0]).value());
  EXPECT_FALSE(verify_cached_model_artifact(dir_ / "absent" / "deeper", manifest_.files[0]).value());
}

// A target that is not a regular file is refused at once, without a request
// and without blocking on a FIFO.
TEST_F(ModelDownloadTest, CachedTargetThatIsNoRegularFileIsRefused) {
  // Creating a child makes the target itself a directory, and one that isn't empty.
  fs::create_directories(text_target() / "inside");
  auto directory = provision();
  ASSERT_FALSE(directory.has_value());
  // There is no "failed after 3 attempts" layer: the cached file is checked before the first
  // attempt, so this error isn't retried.
  EXPECT_EQ(chain_of(directory.error()),
            (std::vector<std::string>{"open cached model artifact", "Is a directory (os error 21)"}));

  fs::remove_all(text_target());
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(text_target().c_str(), 0600), 0);
  auto fifo = provision();
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(chain_of(fifo.error()),
            (std::vector<std::string>{"open cached model artifact", "Invalid argument (os error 22)"}));
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ModelDownloadTest, FailedDownloadsAreTriedThreeTimesAndLeaveNothing) {
  const std::string url = hub_.https_url() + text_path_;
  std::string wrong_digest = text_;
  // The size stays as pinned, so this body passes every length check and fails only at the digest.
  wrong_digest[0] ^= 1;
  struct Case {
    const char* what;
    HubReply reply;
    // The layers expected below the outer "failed after 3 attempts" message, which is the same for
    // every case.
    std::vector<std::string> causes;
  };
  // The first cause tells how far an attempt got: "request model artifact" before the response was
  // accepted, "read model artifact stream" after that. Broken pins are reported in a message of
  // their own. In the half-way break 102461 of 204923 bytes are sent, so 102462 remain.
  const std::vector<Case> cases = {
      {"not found", HubReply{.status = 404, .body = "missing"},
       {"request model artifact", "HTTP status 404 for " + url}},
      {"server error", HubReply{.status = 503, .no_length = true},
       {"request model artifact", "HTTP status 503 for " + url}},
      {"stated length differs", HubReply{.body = text_ + "x"},
       {"model artifact response length differs from pinned size"}},
      {"more than pinned without a length", HubReply{.body = text_ + text_, .no_length = true},
       {"model artifact exceeds pinned size"}},
      {"fewer than pinned without a length", HubReply{.body = text_.substr(1), .no_length = true},
       {"model artifact size or SHA-256 mismatch"}},
      {"wrong digest", HubReply{.body = wrong_digest}, {"model artifact size or SHA-256 mismatch"}},
      {"break half-way", HubReply{.body = text_, .break_after = text_.size() / 2},
       {"read model artifact stream",
        fmt::format("transfer closed with {} bytes remaining to read", text_.size() - text_.size() / 2)}},
      {"stall in the body", HubReply{.body = text_, .stall_after = 70000},
       {"read model artifact stream", "no data from the server for 1 s"}},
      {"stall before the head", HubReply{.body = text_, .stall_head = true},
       {"request model artifact", "no data from the server for 1 s"}},
      // A head judged as soon as it is complete, before any body byte.
      {"stall after the head", HubReply{.body = text_, .stall_after = 0},
       {"read model artifact stream", "no data from the server for 1 s"}},
      {"stated length differs, then nothing", HubReply{.body = text_, .stated_length = text_.size() + 1, .stall_after = 0},
       {"model artifact response length differs from pinned size"}},
      {"not found, then nothing", HubReply{.status = 404, .body = "missing", .stall_after = 0},
       {"request model artifact", "HTTP status 404 for " + url}},
      {"redirect to plain http", HubReply{.status = 302, .headers = {"Location: " + hub_.http_url() + text_path_}},
       {"request model artifact", "Protocol \"http\" not supported or disabled in libcurl"}},
  };
  // What was there before stays byte for byte.
  const std::string old_text = "an older text model";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old file doesn't match the pin, so each case has to download, and it also serves as the
    // content that a failed download must not damage.
    write_file(text_target(), old_text);
    // A single scripted reply answers all three attempts, so each of them fails in the same way.
    hub_.script(text_path_, {c.reply});
    const std::size_t requests = hub_.requests_for(text_path_).size();
    sleeps_.clear();
    std::uint64_t progress = 0;
    auto failed = provision(&progress);
    ASSERT_FALSE(failed.has_value());
    std::vector<std::string> chain = {"model artifact embeddinggemma-2-Q8_0.gguf failed after 3 attempts"};
    chain.insert(chain.end(), c.causes.begin(), c.causes.end());
    EXPECT_EQ(chain_of(failed.error()), chain);
    EXPECT_EQ(hub_.requests_for(text_path_).size(), requests + 3);
    // The wait doubles from 250 to 500 ms. There are three attempts but only two waits, as nothing
    // follows the last one.
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                std::chrono::milliseconds(500)}));
    // Bytes streamed by a failed attempt are taken back, including in the cases that break or
    // stall after many bytes had arrived.
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(read_file(text_target()), old_text);
    EXPECT_TRUE(leftovers(model_dir_).empty());
  }
  // The projector is never attempted after the text model failed.
  EXPECT_TRUE(hub_.requests_for(projector_path_).empty());
}

TEST_F(ModelDownloadTest, RetriesWaitBetweenAttemptsAndStartOver) {
  // A break, then a server error, then the file: the real waits, seen from
  // the hub's clock.
  hub_.script(text_path_, {HubReply{.body = text_, .break_after = 100000}, HubReply{.status = 500},
                           HubReply{.body = text_}});
  ProvisionSettings real = settings();
  // A default-made ProvisionSettings supplies the real sleep, in place of the one from settings()
  // that only records.
  real.sleep = ProvisionSettings{}.sleep;
  std::uint64_t progress = 0;
  ASSERT_TRUE(provision_model_assets(model_dir_, progress, real).has_value());
  EXPECT_EQ(read_file(text_target()), text_);
  const auto requests = hub_.requests_for(text_path_);
  ASSERT_EQ(requests.size(), 3u);
  // Only lower bounds are checked. A busy machine can make the gaps longer but never shorter than
  // the wait.
  EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(250));
  EXPECT_GE(requests[2].at - requests[1].at, std::chrono::milliseconds(500));
  // Each attempt asks for the whole file again.
  for (const auto& request : requests) EXPECT_FALSE(request.header("range"));
  // The 100000 bytes of the broken first attempt aren't counted on top: the total is the two file
  // sizes and nothing more.
  EXPECT_EQ(progress, text_.size() + projector_.size());
}

TEST_F(ModelDownloadTest, ProgressFallsBackToTheFilesDone) {
  // The text model is already correct, so it is kept and counted before the projector starts to
  // fail.
  write_file(text_target(), text_);
  hub_.script(projector_path_, {HubReply{.body = projector_, .break_after = 3000}});
  std::uint64_t progress = 0;
  auto failed = provision(&progress);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "model artifact mmproj-embeddinggemma-2-Q8_0.gguf failed after 3 attempts");
  // Each attempt got 3000 of the projector's 5000 bytes. Progress drops back to 204923, the size
  // of the one finished file.
  EXPECT_EQ(progress, text_.size());

  // Within one attempt progress follows the bytes written, never one past
  // the pin: the piece that crosses it is refused unwritten.
  hub_.script(text_path_, {HubReply{.body = text_ + text_, .no_length = true}});
  HttpClient http = client();
  std::uint64_t within = 0;
  // Removed so that the check at the end shows the failed download put nothing in its place.
  fs::remove(text_target());
  // The 1000 stands for bytes finished earlier. The download reports progress as that base plus
  // what it has written so far.
  auto over = download_model_artifact(text_target(), manifest_.files[0], within, 1000, http,
                                      hub_.https_url() + text_path_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "model artifact exceeds pinned size");
  // A direct call leaves progress where the failed attempt stopped. Falling back to the finished
  // files is done by provisioning, not by the single attempt.
  EXPECT_GT(within, 1000u);
  EXPECT_LE(within, 1000 + text_.size());
  // Only whole pieces were written: the piece that would cross the pin is refused entirely and not
  // cut to fit, so the bytes beyond the base are a multiple of the piece size.
  EXPECT_EQ((within - 1000) % kStreamPieceBytes, 0u);
  EXPECT_FALSE(fs::exists(text_target()));
}

TEST_F(ModelDownloadTest, TemporaryFileLivesBesideTheTargetOnlyWhileItStreams) {
  // Stopping after 70000 of 204923 bytes holds the download open, with its temporary file on disk,
  // while the test looks at the directory.
  hub_.script(text_path_, {HubReply{.body = text_, .stall_after = 70000}});
  ProvisionSettings slow = settings();
  // Much longer than the polling below, so the stalled attempt can't time out and remove its file
  // before it has been seen.
  slow.http.wait_timeout = std::chrono::milliseconds(60000);
  fs::create_directories(model_dir_);
  std::uint64_t progress = 0;
  // The task uses progress and slow by reference. Both are declared before the future, whose
  // destructor waits for the task, so they outlive it even if an assertion ends the test early.
  auto running = std::async(std::launch::async, [&] { return provision_model_assets(model_dir_, progress, slow); });
  std::vector<std::string> seen;
  // At most 3000 rounds of 10 ms, about 30 seconds, which stays below the 60 second timeout set
  // above.
  for (int i = 0; i < 3000 && seen.empty(); ++i) {
    seen = leftovers(model_dir_);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.trovex-model-[A-Za-z0-9]{6}\.part)"))) << seen[0];
  // While data is still arriving the final name must not exist, so nobody can take a partial file
  // for a finished one.
  EXPECT_FALSE(fs::exists(text_target()));
  // Ending the hub breaks the stalled attempt and fails the others.
  hub_.stop();
  // get() waits for the provisioning thread to end. Only then is it meaningful to look for
  // leftover files.
  ASSERT_FALSE(running.get().has_value());
  EXPECT_TRUE(leftovers(model_dir_).empty());
}

TEST_F(ModelDownloadTest, FailuresOutsideTheDownloadAreNotRetried) {
  // The model directory cannot be made under a file.
  write_file(dir_ / "file", "x");
  std::uint64_t progress = 0;
  auto blocked = provision_model_assets(dir_ / "file" / "models", progress, settings());
  ASSERT_FALSE(blocked.has_value());
  // The chain begins with the directory step and names no attempts: this failure comes before any
  // file is handled.
  EXPECT_EQ(chain_of(blocked.error()),
            (std::vector<std::string>{"create model cache directory", "Not a directory (os error 20)"}));

  // An entry that is no plain file name.
  manifest_.files[1].path = "../escape.gguf";
  // Entries are checked one by one as their turn comes, so the good text model is downloaded
  // before the bad second entry stops the run.
  auto bad_entry = provision();
  ASSERT_FALSE(bad_entry.has_value());
  EXPECT_EQ(chain_of(bad_entry.error()), (std::vector<std::string>{"invalid artifact path, size, or digest"}));
  // This is where "../escape.gguf" would have ended up if it had been joined to the model
  // directory.
  EXPECT_FALSE(fs::exists(model_dir_.parent_path() / "escape.gguf"));
  EXPECT_EQ(hub_.requests().size(), 1u);  // the text model, before the bad entry
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ModelDownloadTest, SingleAttemptFailuresAroundTheFile) {
  HttpClient http = client();
  const std::string url = hub_.https_url() + text_path_;
  std::uint64_t progress = 0;

  // The stated length is judged before a temporary file is made: in a
  // missing directory the length error still wins.
  hub_.script(text_path_, {HubReply{.body = "short"}});
  auto length = download_model_artifact(dir_ / "missing" / "model", manifest_.files[0], progress, 0, http, url);
  ASSERT_FALSE(length.has_value());
  // The exact text matters: had the temporary file come first, the missing directory would have
  // been reported instead.
  EXPECT_EQ(length.error().to_string(), "model artifact response length differs from pinned size");

  hub_.script(text_path_, {HubReply{.body = text_}});
  auto no_dir = download_model_artifact(dir_ / "missing" / "model", manifest_.files[0], progress, 0, http, url);
  ASSERT_FALSE(no_dir.has_value());
  // The system error code stays available next to the message, which names the directory where the
  // file couldn't be made.
  EXPECT_EQ(no_dir.error().io_code(), ENOENT);
  EXPECT_NE(no_dir.error().message().find("create temporary model file " + (dir_ / "missing").string()),
            std::string::npos)
      << no_dir.error().to_string();

  // A bare file name has an empty parent path, so there is no directory to hold the temporary
  // file. It is refused and doesn't fall back to the working directory.
  auto no_parent = download_model_artifact("model", manifest_.files[0], progress, 0, http, url);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().to_string(), "model artifact has no parent directory");

  // The rename fails after the whole file was verified: the directory in
  // the way stays, the temporary file goes.
  fs::create_directories(text_target() / "inside");
  auto rename = download_model_artifact(text_target(), manifest_.files[0], progress, 0, http, url);
  ASSERT_FALSE(rename.has_value());
  // rename can't put a regular file over a directory, which makes the very last step fail after
  // everything before it has succeeded.
  EXPECT_EQ(chain_of(rename.error()),
            (std::vector<std::string>{"atomically replace model artifact", "Is a directory (os error 21)"}));
  // The whole file was written and counted before the rename, so this attempt reports its full
  // size although it failed.
  EXPECT_EQ(progress, text_.size());
  EXPECT_TRUE(fs::is_directory(text_target() / "inside"));
  EXPECT_TRUE(leftovers(model_dir_).empty());
}

TEST_F(ModelDownloadTest, ResponseIsJudgedBeforeTheTargetsDirectory) {
  // A target without a directory is only found out once the response was
  // accepted: the request and its stated length are judged first.
  HttpClient http = client();
  const std::string url = hub_.https_url() + text_path_;
  struct Case {
    const char* what;
    HubReply reply;
    // The complete chain. Calling the single download directly adds no layer about attempts.
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"not found", HubReply{.status = 404, .body = "missing"},
       {"request model artifact", "HTTP status 404 for " + url}},
      {"stated length differs", HubReply{.body = "short"},
       {"model artifact response length differs from pinned size"}},
      {"accepted", HubReply{.body = text_}, {"model artifact has no parent directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t requests = hub_.requests_for(text_path_).size();
    hub_.script(text_path_, {c.reply});
    std::uint64_t progress = 0;
    // The target lacks a directory in every case, so the response alone decides which error is
    // reported first.
    auto failed = download_model_artifact("model", manifest_.files[0], progress, 0, http, url);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(chain_of(failed.error()), c.chain);
    // Exactly one more request: a single download never retries, not even after a 404.
    EXPECT_EQ(hub_.requests_for(text_path_).size(), requests + 1);
    // In each case the failure comes before the first body byte is written, so progress stays at
    // the base of 0.
    EXPECT_EQ(progress, 0u);
  }
}

}  // namespace
}  // namespace trovex::assets
