#include "trovex-extract-worker/job_policy.h"

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

namespace trovex::worker {
namespace {

TEST(JobPolicy, MapsTheLimitsReadBackOntoTheCheck) {
  constexpr const char* kNoJob = "Extraction worker requires parent resource job";
  constexpr const char* kMissing = "Extraction worker job resource policy is missing";
  struct Case {
    int death_signal;
    std::optional<std::uint64_t> limit;
    const char* message;
    bool confined = true;
  };
  const Case cases[] = {
      {0, std::nullopt, kNoJob},
      {SIGKILL, 536'870'912, ""},
      {SIGKILL, 1, ""},
      {SIGKILL, 536'870'913, kMissing},
      {SIGKILL, 0, kMissing},
      {SIGKILL, std::nullopt, kMissing},  // kill on close without a memory limit
      {0, 536'870'912, kMissing},         // a memory limit without kill on close
      {0, 0, kMissing},
      {SIGTERM, 536'870'912, kMissing},   // a death signal that can be caught
      {SIGCHLD, 536'870'912, kMissing},   // one whose default is to be ignored
      {SIGKILL, 536'870'912, kMissing, false},  // without the system-call filter
  };
  for (const auto& c : cases) {
    const Status status = check_job_policy(JobReading{c.death_signal, c.limit, c.confined});
    EXPECT_EQ(status ? "" : status.error().message(), c.message)
        << "signal " << c.death_signal << " limit " << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

}  // namespace
}  // namespace trovex::worker
