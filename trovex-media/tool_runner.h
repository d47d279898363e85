// Running ffprobe and ffmpeg as supervised one-shot children: standard input
// from /dev/null, standard output and standard error captured into bounded
// buffers by two reader threads, a deadline, and success only for exit code
// 0. A run never outlives its call: on every path the child's process group
// has been killed and reaped and both readers joined before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/platform/process.h"

namespace trovex::media {

struct MediaToolOutput {
  std::string standard_output;  // at most the caller's cap
  std::string standard_error;   // at most the caller's cap
};

// How often the runner looks at the child.
inline constexpr std::chrono::milliseconds kToolPollInterval{10};
// How much of a failed tool's standard error its error shows, in characters.
inline constexpr std::size_t kToolErrorChars = 2'048;

// Runs `command` (its stream choices are set here) under `deadline`. Among
// the failures of one run, a reader's (standard output first) comes before
// the deadline, and the deadline before the exit code.
Result<MediaToolOutput> run_media_tool(platform::SpawnOptions command, std::chrono::milliseconds deadline,
                                       std::size_t stdout_cap, std::size_t stderr_cap);

// Reads `pipe` to its end through a limit of `cap` + 1 bytes; more than `cap`
// bytes is "Decoder output exceeded byte budget". The pipe is closed on
// return in every case, so a tool that goes on writing meets a broken pipe.
// ECANCELED once `cancel` fired.
Result<std::string> read_decoder_output(platform::UniqueFd pipe, std::size_t cap,
                                        const platform::CancelSignal* cancel);

}  // namespace trovex::media
