/*
 * Exercises fingerprinting and the later check for changes against real files in a temporary
 * directory. Modification times are set explicitly, so the expected nanosecond values are exact
 * and a change of time can be told from a change of size. Files under /proc, a pipe and a device
 * stand for cases that ordinary files cannot show.
 */
#include "trovex-media/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>

#include "base/sha256.h"
#include "trovex-media/tests/temp_dir.h"

namespace trovex::media {
namespace {

using testing::TempDir;

// Sets access and modification time alike. A failed assertion leaves this helper but not the test
// that called it.
void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Fingerprint, HashesTheWholeFileUnderItsBudget) {
  TempDir dir;
  const std::string content(200'000, 'm');
  const auto file = dir.write("clip.mp4", content);
  set_mtime(file, 1'700'000'000, 123'456'789);
  // The budget is inclusive: 200,000 bytes pass under 200,000 and fail under 199,999. The largest
  // 64-bit budget shows that the limit arithmetic does not wrap.
  const struct {
    std::uint64_t budget;
    bool ok;
  } cases[] = {
      {content.size(), true},
      {content.size() - 1, false},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {0, false},
  };
  for (const auto& c : cases) {
    auto fingerprint = fingerprint_media_file(file, c.budget);
    if (!c.ok) {
      ASSERT_FALSE(fingerprint.has_value()) << c.budget;
      EXPECT_EQ(fingerprint.error().message(), fmt::format("Media file exceeds {} bytes", c.budget));
      continue;
    }
    ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error().to_string();
    EXPECT_EQ(fingerprint->path, file);
    EXPECT_EQ(fingerprint->size, content.size());
    EXPECT_EQ(fingerprint->sha256, sha256_hex(content));
    EXPECT_EQ(fingerprint->mtime_ns, 1'700'000'000'123'456'789);
  }
}

TEST(Fingerprint, CanonicalPathOfTheTarget) {
  TempDir dir;
  const auto file = dir.write("song.mp3", "abc");
  std::filesystem::create_symlink(file, dir.path("link.mp3"));
  // One path goes through a symbolic link and the other keeps a "." component; both must come back
  // as the plain path of the file.
  for (const auto& via : {dir.path("link.mp3"), dir.root() / "." / "song.mp3"}) {
    auto fingerprint = fingerprint_media_file(via, 100);
    ASSERT_TRUE(fingerprint.has_value()) << via;
    EXPECT_EQ(fingerprint->path, file);
  }
}

TEST(Fingerprint, ContentThatDiffersFromTheSize) {
  // /proc files report size 0 and still have content: like a file that grew
  // after its size was read.
  auto grew = fingerprint_media_file("/proc/self/status", 16);
  ASSERT_FALSE(grew.has_value());
  EXPECT_EQ(grew.error().message(), "Media grew past file budget");
  // With 1 MiB the content fits the budget, so what is left to report is that the bytes read do
  // not match the size of 0.
  auto changed = fingerprint_media_file("/proc/self/status", 1 << 20);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "Media changed while fingerprinting");
}

TEST(Fingerprint, OnlyRegularFilesAreOpened) {
  TempDir dir;
  // A plain open of a pipe for reading waits for a writer, and there is none here, so a blocking
  // open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.path("pipe.mp3").c_str(), 0600), 0);
  for (const auto& path : {dir.path("pipe.mp3"), dir.root(), std::filesystem::path("/dev/zero"),
                           dir.path("missing.mp3")}) {
    auto fingerprint = fingerprint_media_file(path, 1 << 20);
    ASSERT_FALSE(fingerprint.has_value()) << path;
    EXPECT_TRUE(fingerprint.error().is_io()) << path;
  }
}

TEST(Fingerprint, VerifySeesATouchOrAResize) {
  TempDir dir;
  const auto file = dir.write("clip.mkv", "same bytes");
  set_mtime(file, 1'600'000'000, 0);
  auto fingerprint = fingerprint_media_file(file, 1 << 20);
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_TRUE(verify_media_unchanged(*fingerprint).has_value());

  // A single nanosecond is enough to count as a change.
  set_mtime(file, 1'600'000'000, 1);  // same content, touched
  auto touched = verify_media_unchanged(*fingerprint);
  ASSERT_FALSE(touched.has_value());
  EXPECT_EQ(touched.error().message(), "Media changed during indexing");

  set_mtime(file, 1'600'000'000, 0);
  dir.write("clip.mkv", "same bytes!");
  // The old time is put back after the write, so that size alone, 11 bytes against 10, gives the
  // change away.
  set_mtime(file, 1'600'000'000, 0);
  auto resized = verify_media_unchanged(*fingerprint);
  ASSERT_FALSE(resized.has_value());
  EXPECT_EQ(resized.error().message(), "Media changed during indexing");

  std::filesystem::remove(file);
  auto gone = verify_media_unchanged(*fingerprint);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_io());
}

TEST(Fingerprint, TimesOutsideTheSignedRange) {
  TempDir dir;
  const auto file = dir.write("old.wav", "x");
  set_mtime(file, -1, 0);
  auto before = fingerprint_media_file(file, 10);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "Media modification time lies before the Unix epoch");

  // 2^63 ns is 9,223,372,036.854775808 s; file systems that cannot store such
  // a time clamp it, and the case is then skipped.
  set_mtime(file, 9'223'372'037, 0);
  // The time is read back because a successful call does not prove that the file system stored it
  // unchanged.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != 9'223'372'037) GTEST_SKIP() << "file system clamps far timestamps";
  auto far = fingerprint_media_file(file, 10);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(), "Unsupported media timestamp");
  // The overflow is kept as a cause beneath the message.
  ASSERT_EQ(far.error().causes().size(), 1u);
}

}  // namespace
}  // namespace trovex::media
