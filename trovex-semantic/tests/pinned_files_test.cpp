/*
 * Checks verify_pinned_model_file against real files in a temporary directory: good, changed,
 * empty, linked and special ones. One table pairs each file with an expected size, digest and
 * message, and a single loop runs it. The messages show the order of the checks: file kind first,
 * then size, then SHA256.
 */
#include "trovex-semantic/pinned_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "base/sha256.h"
#include "trovex-media/tests/temp_dir.h"

namespace trovex {
namespace {

// Gives a pin with the same digits in capitals, which must be refused: the digest is compared as
// exact text. The cast matters because toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PinnedModelFile, ChecksInTheirOrder) {
  media::testing::TempDir temp;
  const std::string content = "model weights\n";
  const std::string digest = sha256_hex(content);
  const auto model = temp.write("model.gguf", content);
  std::string changed = content;
  // Flips the lowest bit of the fourth byte, turning 'e' into 'd'. The length stays equal, so the
  // digest is what differs.
  changed[3] ^= 1;
  temp.write("changed.gguf", changed);
  temp.write("empty.gguf", "");
  // Several reads' worth, changed only in its last byte.
  std::string large(3 * 65'536 + 17, 'w');
  // The digest is taken before the last byte changes, so it fits large.gguf but not
  // large-changed.gguf, while large.size() is right for both.
  const std::string large_digest = sha256_hex(large);
  temp.write("large.gguf", large);
  large.back() = 'x';
  temp.write("large-changed.gguf", large);
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never reaches an end. A
  // check that opened or read these carelessly would hang the test.
  ASSERT_EQ(::mkfifo(temp.path("fifo.gguf").c_str(), 0600), 0);
  std::filesystem::create_directory(temp.path("dir.gguf"));
  std::filesystem::create_symlink("/dev/zero", temp.path("zero.gguf"));
  std::filesystem::create_symlink(model, temp.path("link.gguf"));

  const std::string missing = "Missing Google EmbeddingGemma 2 model ";
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t bytes;
    std::string sha256;
    std::string message;  // empty: passes
  } cases[] = {
      {"pinned file", "model.gguf", content.size(), digest, ""},
      {"through a link", "link.gguf", content.size(), digest, ""},
      {"absent", "absent.gguf", content.size(), digest, missing},
      {"a directory", "dir.gguf", content.size(), digest, missing},
      // Neither may block or read for ever.
      {"a FIFO", "fifo.gguf", content.size(), digest, missing},
      {"a link to a device", "zero.gguf", content.size(), digest, missing},
      {"one byte short", "model.gguf", content.size() + 1, digest, "EmbeddingGemma 2 model size mismatch"},
      {"one byte long", "model.gguf", content.size() - 1, digest, "EmbeddingGemma 2 model size mismatch"},
      {"empty", "empty.gguf", content.size(), digest, "EmbeddingGemma 2 model size mismatch"},
      {"one changed byte", "changed.gguf", content.size(), digest, "EmbeddingGemma 2 model SHA256 mismatch"},
      {"several reads", "large.gguf", large.size(), large_digest, ""},
      {"last of several reads changed", "large-changed.gguf", large.size(), large_digest,
       "EmbeddingGemma 2 model SHA256 mismatch"},
      {"upper-case pin", "model.gguf", content.size(), upper(digest), "EmbeddingGemma 2 model SHA256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = verify_pinned_model_file(temp.path(c.file), c.bytes, c.sha256);
    if (c.message.empty()) {
      EXPECT_TRUE(status) << status.error().to_string();
      continue;
    }
    ASSERT_FALSE(status);
    // A prefix is enough here because the missing-file message goes on with the path; its full
    // text is compared below.
    EXPECT_TRUE(status.error().message().starts_with(c.message)) << status.error().to_string();
    if (c.message == missing) {
      EXPECT_EQ(status.error().message(),
                missing + temp.path(c.file).string() + "; run explicit model setup first");
      EXPECT_TRUE(status.error().is_io());
    }
  }
}

}  // namespace
}  // namespace trovex
