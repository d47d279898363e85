/*
 * Checks where find_media_tools gets its ffmpeg and ffprobe pair: from the options, then from two
 * environment variables, then from media-runtime/bin beside the program. The fixture gives each
 * source its own pair of files, so the returned paths show which source won. The variables belong
 * to the whole process, so they are cleared around each test and set only where a test needs them.
 */
#include "trovex-cli/media_tools_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "trovex-media/tests/temp_dir.h"

namespace trovex::cli {
namespace {

using media::testing::TempDir;

class MediaToolsLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TROVEX_FFMPEG_PATH");
    ::unsetenv("TROVEX_FFPROBE_PATH");
    std::filesystem::create_directories(install_.path("media-runtime/bin"));
    // Empty files are enough for the lookups below to succeed, so no real FFmpeg is needed.
    installed_ffmpeg_ = install_.write("media-runtime/bin/ffmpeg", "");
    installed_ffprobe_ = install_.write("media-runtime/bin/ffprobe", "");
    program_ = install_.write("trovex", "");
    given_ffmpeg_ = other_.write("my-ffmpeg", "");
    given_ffprobe_ = other_.write("my-ffprobe", "");
    env_ffmpeg_ = other_.write("env-ffmpeg", "");
    env_ffprobe_ = other_.write("env-ffprobe", "");
  }
  void TearDown() override {
    ::unsetenv("TROVEX_FFMPEG_PATH");
    ::unsetenv("TROVEX_FFPROBE_PATH");
  }
  void set_env() {
    ::setenv("TROVEX_FFMPEG_PATH", env_ffmpeg_.c_str(), 1);
    ::setenv("TROVEX_FFPROBE_PATH", env_ffprobe_.c_str(), 1);
  }

  TempDir install_, other_;
  std::filesystem::path program_, installed_ffmpeg_, installed_ffprobe_, given_ffmpeg_, given_ffprobe_, env_ffmpeg_,
      env_ffprobe_;
};

TEST_F(MediaToolsLookup, OptionsThenEnvironmentThenInstallation) {
  set_env();
  auto from_options = find_media_tools({given_ffmpeg_, given_ffprobe_}, program_);
  ASSERT_TRUE(from_options.has_value());
  EXPECT_EQ(from_options->ffmpeg, given_ffmpeg_);
  EXPECT_EQ(from_options->ffprobe, given_ffprobe_);

  auto from_env = find_media_tools({}, program_);
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->ffmpeg, env_ffmpeg_);

  // Called early to unset both variables, which would otherwise win over the installation. The
  // framework's own call later is harmless, since unsetting an absent variable succeeds.
  TearDown();
  auto installed = find_media_tools({}, program_);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(installed->ffmpeg, installed_ffmpeg_);
  EXPECT_EQ(installed->ffprobe, installed_ffprobe_);
}

TEST_F(MediaToolsLookup, FailuresAreNotFallenThrough) {
  // Options that fail are not helped by a working environment.
  set_env();
  // Only the ffmpeg path is absent; one bad half fails the pair.
  auto bad_options = find_media_tools({other_.path("none"), given_ffprobe_}, program_);
  ASSERT_FALSE(bad_options.has_value());
  EXPECT_EQ(bad_options.error().message(), "FFmpeg/ffprobe executable is missing");

  // Half an environment is an error even with an installation.
  ::unsetenv("TROVEX_FFPROBE_PATH");
  auto half = find_media_tools({}, program_);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message(), "Set both TROVEX_FFMPEG_PATH and TROVEX_FFPROBE_PATH");
  TearDown();

  // With the variables cleared, the lookup reaches the installation, where ffprobe is now gone.
  // The specific failure becomes the cause under the repair advice.
  std::filesystem::remove(installed_ffprobe_);
  auto missing = find_media_tools({}, program_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Media tools are missing from this installation; repair the headless package or explicitly use --text-only");
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(missing.error().causes()[0].message, "FFmpeg/ffprobe executable is missing");

  // A bare file name has an empty parent path, so no installation directory can be derived from
  // it.
  auto no_parent = find_media_tools({}, std::filesystem::path("trovex"));
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message(), "CLI installation directory is unavailable");

  // The program path may itself be an error, which comes back still recognisable as an I/O error.
  auto no_program = find_media_tools({}, std::unexpected(Error::io(ENOENT)));
  ASSERT_FALSE(no_program.has_value());
  EXPECT_TRUE(no_program.error().is_io());
}

}  // namespace
}  // namespace trovex::cli
