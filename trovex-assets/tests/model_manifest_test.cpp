// The built-in manifest: its text, the strict decoder, the order of the
// bundled-manifest checks, the file-name rule, and the default cache folder.
#include "trovex-assets/model_manifest.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fmt/format.h>

namespace trovex::assets {
namespace {

namespace fs = std::filesystem;

// Forty hex digits, the length the bundled checks ask for. Cases below drop or add a digit to
// break it.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
// The two digests differ, so a test would notice if the files had their digests swapped.
const std::string kTextDigest = std::string(64, 'a');
const std::string kProjectorDigest = std::string(64, 'b');

// The sizes 700 and 165 add up to 865, the total that the tests of the bundled checks pass in.
ModelPins sample_pins() {
  return ModelPins{.revision = kRevision,
                   .text_model = {std::string(kTextModelFileName), 700, kTextDigest},
                   .projector = {std::string(kProjectorFileName), 165, kProjectorDigest}};
}

// Doubled braces are fmt's way of writing one literal brace. The values go in without JSON
// escaping, so a path that contains a backslash or a quote can't be passed through here.
std::string entry(std::string_view path, std::uint64_t bytes, std::string_view sha256) {
  return fmt::format(R"({{"path": "{}", "bytes": {}, "sha256": "{}"}})", path, bytes, sha256);
}

// The files argument is raw JSON placed between the brackets, so a case can pass broken records as
// easily as good ones. Every other argument defaults to a valid value, which lets a case spoil
// exactly one thing.
std::string manifest(std::string_view files, std::string_view revision = kRevision,
                     std::string_view model_id = "google/embeddinggemma-2",
                     std::string_view repository = "ggml-org/embeddinggemma-2-GGUF") {
  return fmt::format(R"({{"model_id": "{}", "export_repository": "{}", "revision": "{}", "files": [{}]}})", model_id,
                     repository, revision, files);
}

// Has to stay below the digest constants: globals within one source file are initialised from top
// to bottom, and this one is built from them.
const std::string kText = entry(kTextModelFileName, 700, kTextDigest);
const std::string kProjector = entry(kProjectorFileName, 165, kProjectorDigest);

TEST(ModelManifest, TextIsMadeFromThePins) {
  // Compares the entire text, including the indentation, the member order and the final newline,
  // so any change to the format shows up here.
  EXPECT_EQ(manifest_text(sample_pins()),
            "{\n"
            "  \"model_id\": \"google/embeddinggemma-2\",\n"
            "  \"export_repository\": \"ggml-org/embeddinggemma-2-GGUF\",\n"
            "  \"revision\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"dimensions\": 768,\n"
            "  \"quantization\": \"Q8_0\",\n"
            "  \"license\": \"Apache-2.0\",\n"
            "  \"runtime_tag\": \"b11461\",\n"
            "  \"query_prefix\": \"task: search result | query: \",\n"
            "  \"document_template\": \"title: {title} | text: {text}\",\n"
            "  \"files\": [\n"
            "    {\"path\": \"embeddinggemma-2-Q8_0.gguf\", \"bytes\": 700, \"sha256\": \"" +
                kTextDigest +
                "\"},\n"
                "    {\"path\": \"mmproj-embeddinggemma-2-Q8_0.gguf\", \"bytes\": 165, \"sha256\": \"" +
                kProjectorDigest +
                "\"}\n"
                "  ]\n"
                "}\n");

  // The built-in manifest is the built-in pins, whatever their values.
  const ModelPins& pins = builtin_model_pins();
  // The expected values are taken from the pins themselves, so this part keeps holding when the
  // pins are updated.
  auto loaded = load_builtin_manifest();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->model_id, "google/embeddinggemma-2");
  EXPECT_EQ(loaded->export_repository, "ggml-org/embeddinggemma-2-GGUF");
  EXPECT_EQ(loaded->revision, pins.revision);
  const std::vector<Artifact> files = {{pins.text_model.file_name, pins.text_model.bytes, pins.text_model.sha256},
                                       {pins.projector.file_name, pins.projector.bytes, pins.projector.sha256}};
  // Compares the list in order, so the text model must come first and the projector second.
  EXPECT_EQ(loaded->files, files);
}

TEST(ModelManifest, DecoderReadsRecordsStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes to the sample manifest
  };
  // Extra members are skipped, but a known member may be neither missing nor repeated. A byte
  // count has to be written as a plain integer: 700.0 and 7e2 are refused even though both equal
  // 700, and 18446744073709551616 is one more than 64 bits can hold.
  const std::vector<Case> cases = {
      {manifest(kText + "," + kProjector), ""},
      // Unknown members are skipped whatever they hold.
      {R"({"x": {"deep": [[[{"y": null}]]]}, "model_id": "google/embeddinggemma-2", "export_repository":
          "ggml-org/embeddinggemma-2-GGUF", "revision": ")" +
           kRevision + R"(", "files": [{"path": "embeddinggemma-2-Q8_0.gguf", "bytes": 700, "extra": 1.5,
          "sha256": ")" + kTextDigest + "\"}, " + kProjector + "], \"dimensions\": 768}\n\t ",
       ""},
      // The array forms of both records.
      {R"(["google/embeddinggemma-2", "ggml-org/embeddinggemma-2-GGUF", ")" + kRevision +
           R"(", [["embeddinggemma-2-Q8_0.gguf", 700, ")" + kTextDigest + "\"], " + kProjector + "]]",
       ""},
      {R"({"model_id": "m", "export_repository": "r", "revision": "v"})",
       "invalid model manifest: manifest lacks member `files`"},
      {R"({"model_id": "m", "model_id": "m", "export_repository": "r", "revision": "v", "files": []})",
       "invalid model manifest: manifest repeats member `model_id`"},
      {manifest(R"({"path": "a", "bytes": 1, "bytes": 1, "sha256": "s"})"),
       "invalid model manifest: artifact repeats member `bytes`"},
      {manifest(R"({"path": "a", "sha256": "s"})"), "invalid model manifest: artifact lacks member `bytes`"},
      {manifest(R"({"path": "a", "bytes": 700.0, "sha256": "s"})"),
       "invalid model manifest: `bytes` must be an unsigned 64-bit integer, found 700.0"},
      {manifest(R"({"path": "a", "bytes": 7e2, "sha256": "s"})"),
       "invalid model manifest: `bytes` must be an unsigned 64-bit integer, found 7e2"},
      {manifest(R"({"path": "a", "bytes": -1, "sha256": "s"})"),
       "invalid model manifest: `bytes` must be an unsigned 64-bit integer, found integer"},
      {manifest(R"({"path": "a", "bytes": 18446744073709551616, "sha256": "s"})"),
       "invalid model manifest: `bytes` must be an unsigned 64-bit integer, found 18446744073709551616"},
      {manifest(R"({"path": "a", "bytes": "1", "sha256": "s"})"),
       "invalid model manifest: `bytes` must be an unsigned 64-bit integer, found string"},
      {manifest(R"({"path": 1, "bytes": 1, "sha256": "s"})"), "invalid model manifest: `path` must be a string, found unsigned integer"},
      {manifest(R"(["a", 1])"), "invalid model manifest: artifact as an array needs 3 values, found 2"},
      {manifest("\"a\""), "invalid model manifest: artifact must be an object or an array, found string"},
      {R"({"model_id": "m", "export_repository": "r", "revision": "v", "files": {}})",
       "invalid model manifest: `files` must be an array, found object"},
      {R"(["m", "r", "v", [], "extra"])", "invalid model manifest: manifest as an array needs 4 values, found 5"},
      {"null", "invalid model manifest: manifest must be an object or an array, found null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_manifest_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
      EXPECT_EQ(parsed->model_id, "google/embeddinggemma-2");
      EXPECT_EQ(parsed->revision, kRevision);
      // Must stop the test on a wrong count, since both elements are read next.
      ASSERT_EQ(parsed->files.size(), 2u);
      EXPECT_EQ(parsed->files[0], (Artifact{std::string(kTextModelFileName), 700, kTextDigest}));
      EXPECT_EQ(parsed->files[1], (Artifact{std::string(kProjectorFileName), 165, kProjectorDigest}));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
  const std::string whole = manifest(kText + "," + kProjector);
  // The x stands at offset size + 1 counted from zero, after the space, and the message gives size
  // + 2. Blanks after the manifest are allowed, as an earlier case shows, but other text is not.
  EXPECT_EQ(parse_manifest_json(whole + " x").error().to_string(),
            fmt::format("invalid model manifest: trailing characters at byte {}", whole.size() + 2));
  // The explicit length of 1 keeps the NUL in the string. It stands at offset size, and the
  // message gives that same number.
  EXPECT_EQ(parse_manifest_json(whole + std::string("\0", 1)).error().to_string(),
            fmt::format("invalid model manifest: invalid character U+0000 (NUL) at byte {}", whole.size()));
  EXPECT_FALSE(parse_manifest_json("").has_value());
  // Two hundred nested arrays have to end in an ordinary error. Only the refusal is checked, not
  // its wording.
  EXPECT_FALSE(parse_manifest_json(std::string(200, '[') + std::string(200, ']')).has_value());
}

TEST(ModelManifest, BundledChecksRunInOrder) {
  // The sum of 700 and 165. In the wrap-around case the sizes are 2^64 - 1 and 866: added in 64
  // bits they come to 865 again, so a plain unsigned sum would accept them.
  constexpr std::uint64_t kTotal = 865;
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  const std::string upper_digest(64, 'A');
  // Each expected message shows which check came first. The model, repository, revision, file
  // count and total are judged before any entry, and an entry's own path, size and digest before
  // its name is compared with the expected ones. That is why "sub/model.gguf" is reported as an
  // invalid path and not as an unexpected artifact.
  const std::vector<Case> cases = {
      {manifest(kText + "," + kProjector), ""},
      // Either letter case in the digests and the revision.
      {manifest(entry(kTextModelFileName, 700, upper_digest) + "," + kProjector,
                "0123456789ABCDEF0123456789abcdef01234567"),
       ""},
      {manifest(kProjector + "," + kText),
       "bundled model manifest must provision the text backbone before the media projector"},
      // Two text models: with the sizes as they were the total fails first.
      {manifest(kText + "," + entry(kTextModelFileName, 700, kTextDigest)), "invalid bundled model manifest"},
      {manifest(kText + "," + entry(kTextModelFileName, 165, kTextDigest)), "duplicate model manifest artifact"},
      {manifest(kText + "," + entry("other.gguf", 165, kProjectorDigest)),
       "bundled model manifest contains an unexpected artifact"},
      {manifest(kText + "," + entry("sub/model.gguf", 165, kProjectorDigest)), "invalid artifact path, size, or digest"},
      {manifest(entry(kTextModelFileName, 865, kTextDigest) + "," + entry(kProjectorFileName, 0, kProjectorDigest)),
       "invalid artifact path, size, or digest"},
      {manifest(kText + "," + entry(kProjectorFileName, 165, std::string(63, 'b'))),
       "invalid artifact path, size, or digest"},
      // The entry checks come after the manifest-wide ones.
      {manifest(kText + "," + entry("..", 165, kProjectorDigest), "short"), "invalid bundled model manifest"},
      {manifest(kText + "," + kProjector, kRevision.substr(1)), "invalid bundled model manifest"},
      {manifest(kText + "," + kProjector, kRevision + "0"), "invalid bundled model manifest"},
      {manifest(kText + "," + kProjector, "g" + kRevision.substr(1)), "invalid bundled model manifest"},
      {manifest(kText + "," + kProjector, kRevision, "google/embeddinggemma"), "invalid bundled model manifest"},
      {manifest(kText + "," + kProjector, kRevision, "google/embeddinggemma-2", "ggml-org/other"),
       "invalid bundled model manifest"},
      {manifest(kText), "invalid bundled model manifest"},
      {manifest(kText + "," + kProjector + "," + kProjector), "invalid bundled model manifest"},
      {manifest(entry(kTextModelFileName, 701, kTextDigest) + "," + kProjector), "invalid bundled model manifest"},
      // Sizes whose sum wraps around to the total are no total.
      {manifest(entry(kTextModelFileName, UINT64_MAX, kTextDigest) + "," + entry(kProjectorFileName, kTotal + 1,
                                                                               kProjectorDigest)),
       "invalid bundled model manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected total is an argument, so the small sample sizes can go through the same checks
    // as real ones.
    auto loaded = load_manifest(c.text, kTotal);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().to_string(), c.error);
    }
  }
  // Decoding errors pass unchanged.
  EXPECT_EQ(load_manifest("{", kTotal).error().to_string(), parse_manifest_json("{").error().to_string());
}

TEST(ModelManifest, EntryPathIsOnePlainWindowsComponent) {
  // Sixty-four upper-case hex digits: a valid digest, so that only the path is under test in the
  // two loops.
  const std::string digest(64, 'F');
  // A colon is only refused after a single leading letter, where it reads as a drive: "ab:c"
  // passes and "C:x" doesn't. Leading dots and dots inside a name are fine, as long as the name
  // isn't just "." or "..".
  for (const std::string& path : std::vector<std::string>{"model.gguf", "ab:c", ".hidden", "a..b", "name with space"}) {
    EXPECT_TRUE(check_artifact_entry({path, 1, digest}).has_value()) << path;
  }
  // Windows rules apply on every platform, so a backslash counts as a separator here too. The last
  // path needs its explicit length of 3, as the string would otherwise end at the NUL and become
  // the valid name "a".
  for (const std::string& path : std::vector<std::string>{"", ".", "..", "C:x", "c:", "z:model.gguf", "dir/model.gguf", "dir\\model.gguf",
                                 "model.gguf\\", "model.gguf/", "/model.gguf", "\\model.gguf", "\\\\server\\share",
                                 "\\\\?\\C:\\model.gguf", "C:\\model.gguf", std::string("a\0b", 3)}) {
    auto checked = check_artifact_entry({path, 1, digest});
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().to_string(), "invalid artifact path, size, or digest");
  }
  // The path is good from here on, and size and digest are tried one at a time: an empty file, 65
  // digits, and a letter outside hex.
  EXPECT_FALSE(check_artifact_entry({"m", 0, digest}).has_value());
  EXPECT_FALSE(check_artifact_entry({"m", 1, digest + "0"}).has_value());
  EXPECT_FALSE(check_artifact_entry({"m", 1, "g" + digest.substr(1)}).has_value());
  // The 22 listed characters and 42 zeros make 64, covering every hex digit in both cases. A
  // single entry has no upper size limit, as only the manifest total bounds it.
  EXPECT_TRUE(check_artifact_entry({"m", UINT64_MAX, "0123456789abcdefABCDEF" + std::string(42, '0')}).has_value());
}

TEST(ModelManifest, DefaultCacheDirFollowsTheUserDataDir) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, because changing the environment may invalidate the pointers
  // from getenv. Afterwards the pointers only tell whether a variable was set at all.
  const std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";
  const fs::path base = fs::path(::testing::TempDir()) / "trovex-cache-dir-test";
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  auto first = default_model_cache_dir();
  auto second = default_model_cache_dir();
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables gone there is nothing to derive a folder from, so the call must report an
  // error and not return a relative path.
  auto unavailable = default_model_cache_dir();
  // Restored before the first assertion, so a failure can't leave later tests without their
  // variables. A variable that was unset at the start stays unset.
  if (saved_xdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, base / "trovex" / "models" / "embeddinggemma2");
  EXPECT_EQ(*second, *first);
  // Asking for the default folder only computes a path. Two calls have been made and nothing was
  // created on disk.
  EXPECT_FALSE(fs::exists(base));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().to_string(), "platform application data directory is unavailable");
}

}  // namespace
}  // namespace trovex::assets
