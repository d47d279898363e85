/*
 * Checks how the ffmpeg and ffprobe paths are taken from two environment variables or from
 * arguments, and what makes a path unusable. The variables belong to the whole process, so the
 * fixture clears them around its tests. The tool files are empty: path and file type decide the
 * result here, not content.
 */
#include "trovex-media/media_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "trovex-media/tests/temp_dir.h"

namespace trovex::media {
namespace {

using testing::TempDir;

class MediaToolsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TROVEX_FFMPEG_PATH");
    ::unsetenv("TROVEX_FFPROBE_PATH");
  }
  // Clearing again keeps the values of one test from reaching later ones in the same process.
  void TearDown() override { SetUp(); }
  TempDir dir_;
};

TEST_F(MediaToolsEnv, NeitherSetGivesNoTools) {
  auto tools = media_tools_from_env();
  ASSERT_TRUE(tools.has_value());
  // Two layers: the outer result says that nothing went wrong, the inner optional that no tools
  // are configured.
  EXPECT_FALSE(tools->has_value());
}

TEST_F(MediaToolsEnv, OneAloneIsAnError) {
  const auto tool = dir_.write("ffmpeg", "");
  for (const char* name : {"TROVEX_FFMPEG_PATH", "TROVEX_FFPROBE_PATH"}) {
    // Clears the name set in the previous round; otherwise both would be set the second time.
    SetUp();
    ::setenv(name, tool.c_str(), 1);
    auto tools = media_tools_from_env();
    ASSERT_FALSE(tools.has_value()) << name;
    EXPECT_EQ(tools.error().message(), "Set both TROVEX_FFMPEG_PATH and TROVEX_FFPROBE_PATH");
  }
  // An empty value counts as set.
  SetUp();
  ::setenv("TROVEX_FFMPEG_PATH", "", 1);
  EXPECT_FALSE(media_tools_from_env().has_value());
}

TEST_F(MediaToolsEnv, BothSetAreCheckedAndCanonicalised) {
  const auto ffmpeg = dir_.write("ffmpeg", "");
  const auto ffprobe = dir_.write("ffprobe", "");
  std::filesystem::create_symlink(ffprobe, dir_.path("probe-link"));
  ::setenv("TROVEX_FFMPEG_PATH", (dir_.root() / "." / "ffmpeg").c_str(), 1);
  ::setenv("TROVEX_FFPROBE_PATH", dir_.path("probe-link").c_str(), 1);
  auto tools = media_tools_from_env();
  ASSERT_TRUE(tools.has_value() && tools->has_value()) << tools.error().to_string();
  // The "." component is gone, and the link below is replaced by the file it points to.
  EXPECT_EQ((*tools)->ffmpeg, ffmpeg);
  EXPECT_EQ((*tools)->ffprobe, ffprobe);

  // The empty path sets the variable to "". That counts as set, so the error is about the
  // executable and not about a missing variable.
  for (const auto& bad : {dir_.root(), dir_.path("absent"), std::filesystem::path()}) {
    ::setenv("TROVEX_FFPROBE_PATH", bad.c_str(), 1);
    auto refused = media_tools_from_env();
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(), "FFmpeg/ffprobe executable is missing");
  }
}

TEST(ResolveMediaTools, RegularFilesOnly) {
  TempDir dir;
  const auto ffmpeg = dir.write("ffmpeg", "");
  const auto ffprobe = dir.write("ffprobe", "");
  auto tools = resolve_media_tools(dir.root() / "sub" / ".." / "ffmpeg", ffprobe);
  // A missing component makes the path unusable even though ".." would leave it.
  EXPECT_FALSE(tools.has_value());
  tools = resolve_media_tools(ffmpeg, ffprobe);
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(tools->ffprobe, ffprobe);
  // /dev/null exists but is a device, so existence alone isn't enough.
  for (const auto& bad : {dir.root(), std::filesystem::path("/dev/null"), dir.path("none")}) {
    auto refused = resolve_media_tools(ffmpeg, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(), "FFmpeg/ffprobe executable is missing");
  }
}

}  // namespace
}  // namespace trovex::media
