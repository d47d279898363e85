/*
 * Runs run_media_tool on small shell scripts that act as the decoder, and read_decoder_output on a
 * bare pipe. The tool tests mostly write a script into a TempDir of their own, wrap it with
 * command_of and compare the result or the exact error message. Many end with expect_no_children,
 * which looks at the whole test process and so also notices a child left by an earlier test.
 */
#include "trovex-media/tool_runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "trovex-media/tests/tool_scripts.h"

namespace trovex::media {
namespace {

using namespace std::chrono_literals;
using testing::expect_no_children;
using testing::TempDir;
using testing::write_script;

constexpr auto kGenerous = 60s;

platform::SpawnOptions command_of(const std::filesystem::path& script, std::vector<std::string> arguments = {}) {
  platform::SpawnOptions command;
  command.executable = script;
  command.arguments = std::move(arguments);
  return command;
}

TEST(ToolRunner, CapsAtTheirBoundary) {
  TempDir dir;
  // Writes $1 bytes to standard output and $2 bytes to standard error.
  const auto tool = write_script(dir, "tool", "head -c \"$1\" /dev/zero; head -c \"$2\" /dev/zero >&2");
  // Both streams get a cap of 1000. The reader's limit is cap + 1, so 1000 bytes end below the
  // limit of 1001 and pass, while the 1001st byte shows the overrun.
  const struct {
    const char* out;
    const char* err;
    bool ok;
  } cases[] = {
      {"1000", "10", true},
      {"1001", "10", false},
      {"10", "1000", true},
      {"10", "1001", false},
      {"0", "0", true},
  };
  for (const auto& c : cases) {
    auto output = run_media_tool(command_of(tool, {c.out, c.err}), kGenerous, 1000, 1000);
    if (c.ok) {
      ASSERT_TRUE(output.has_value()) << c.out << "/" << c.err << ": " << output.error().to_string();
      EXPECT_EQ(output->standard_output.size(), std::stoul(c.out));
      EXPECT_EQ(output->standard_error.size(), std::stoul(c.err));
    } else {
      ASSERT_FALSE(output.has_value()) << c.out << "/" << c.err;
      EXPECT_EQ(output.error().message(), "Decoder output exceeded byte budget");
    }
  }
  expect_no_children();
}

TEST(ToolRunner, BothPipesDrainWhileTheToolRuns) {
  // Far more standard error than a pipe buffers, written before the output:
  // a runner that read only standard output would wait forever.
  TempDir dir;
  const auto tool = write_script(dir, "tool", "head -c 1000000 /dev/zero >&2; printf done");
  auto output = run_media_tool(command_of(tool), kGenerous, 100, 2'000'000);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->standard_output, "done");
  EXPECT_EQ(output->standard_error.size(), 1'000'000u);
}

TEST(ToolRunner, StandardInputIsTheNullDevice) {
  TempDir dir;
  // cat returns at once on the empty input; with an inherited terminal or pipe it could block
  // until the deadline.
  const auto tool = write_script(dir, "tool", "cat; printf ok");
  auto output = run_media_tool(command_of(tool), kGenerous, 100, 100);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->standard_output, "ok");
}

TEST(ToolRunner, DeadlineKillsTheWholeGroup) {
  TempDir dir;
  const auto pids = dir.path("pids");
  // The tool and a child of its own both stay until killed.
  const auto tool = write_script(dir, "tool", "sleep 1000 & echo $! > " + pids.string() + ".child; echo $$ > " +
                                                  pids.string() + "; wait");
  // Long enough for a loaded machine to start the script and its child.
  auto output = run_media_tool(command_of(tool), 5s, 100, 100);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "Decoder exceeded time budget");
  // read_pid gives 0 for a missing file, so the checks below also show that both processes had
  // started before the kill.
  const pid_t tool_pid = testing::read_pid(pids);
  const pid_t child_pid = testing::read_pid(pids.string() + ".child");
  ASSERT_GT(tool_pid, 0);
  ASSERT_GT(child_pid, 0);
  // The runner reaps its direct child before it returns, so this needs no waiting, unlike the
  // grandchild below, which gets up to 500 times 10 ms, or 5 s.
  EXPECT_FALSE(testing::process_alive(tool_pid));
  // The grandchild was killed with the group; init reaps it soon after.
  for (int i = 0; i < 500 && testing::process_alive(child_pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(testing::process_alive(child_pid));
  expect_no_children();
}

TEST(ToolRunner, ReaderFailureComesBeforeTheDeadline) {
  TempDir dir;
  // 5000 bytes overrun the cap of 100 at once, and sleep then keeps the tool alive past 3 s, so
  // both failures occur in one run and their order is tested.
  const auto tool = write_script(dir, "tool", "head -c 5000 /dev/zero; exec sleep 1000");
  auto output = run_media_tool(command_of(tool), 3s, 100, 100);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "Decoder output exceeded byte budget");
  expect_no_children();
}

TEST(ToolRunner, PipeHeldOpenOutsideTheGroupEndsAtTheDeadline) {
  // A descendant in a session of its own outlives the group kill and keeps
  // standard output open: the wait for the readers is bounded too.
  TempDir dir;
  const auto pid_file = dir.path("escaped");
  // The 0.2 s give the background shell time to enter its new session before the tool exits and
  // its group is killed.
  const auto tool =
      write_script(dir, "tool", "setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 10' & sleep 0.2; exit 0");
  auto output = run_media_tool(command_of(tool), 1s, 100, 100);
  const pid_t escaped = testing::read_pid(pid_file);
  // Done before the assertions, since a failed ASSERT returns from the test and would leave the
  // process running.
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "Decoder exceeded time budget");
  expect_no_children();
}

TEST(ToolRunner, NonZeroExitShowsTheStartOfStandardError) {
  TempDir dir;
  // 3,000 two-byte characters after one byte that is not UTF-8.
  const auto tool = write_script(dir, "tool",
                                 "printf '\\377' >&2; i=0; while [ $i -lt 3000 ]; do printf '\\303\\251'; i=$((i+1)); "
                                 "done >&2; printf '  ' >&2; exit 3");
  auto output = run_media_tool(command_of(tool), kGenerous, 100, 65'536);
  ASSERT_FALSE(output.has_value());
  // The bad byte becomes U+FFFD, one character, so 2047 of the 3000 two-byte characters fill up
  // the 2048 of kToolErrorChars; the other 953 and the two spaces are cut off.
  std::string expected = "Decoder failed: \xEF\xBF\xBD";
  for (int i = 0; i < 2047; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(output.error().message(), expected);

  const auto quiet = write_script(dir, "quiet", "printf ' failed \\n' >&2; exit 1");
  auto failed = run_media_tool(command_of(quiet), kGenerous, 100, 100);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Decoder failed:  failed \n");  // not trimmed
  expect_no_children();
}

TEST(ToolRunner, LaunchFailureHasItsContext) {
  auto output = run_media_tool(command_of("/nonexistent/ffprobe"), kGenerous, 100, 100);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "Launch configured FFmpeg tool");
  EXPECT_TRUE(output.error().is_io());
  expect_no_children();
}

TEST(ReadDecoderOutput, ReadsToTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "abcdef", 6), 6);
  // With a cap of 6 the reader asks for a 7th byte, and it gets end of file only once the write
  // end is closed; with no cancel signal it would otherwise block forever.
  write_end.reset();
  auto bytes = read_decoder_output(std::move(read_end), 6, nullptr);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "abcdef");
}

}  // namespace
}  // namespace trovex::media
