// One tool body at a time: the permit and the state lock, and the server's
// answers while a body waits on a latch.
#include "trovex-cli/mcp/admission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/platform/process.h"
#include "trovex-cli/mcp/tests/server_fixture.h"

namespace trovex::mcp {
namespace {

TEST(StateLockTest, OnlyAnEscapingExceptionBreaksTheLock) {
  StateLock<int> lock(0);
  {
    auto held = lock.try_lock("busy");
    ASSERT_TRUE(held);
    auto second = lock.try_lock("busy");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "busy");
  }
  // An ordinary error value is a normal outcome.
  auto body_with_error = [&]() -> Result<JsonValue> {
    auto held = TROVEX_TRY(lock.try_lock("busy"));
    return fail("index unavailable");
  };
  BodyOutcome failed = run_body(body_with_error);
  EXPECT_FALSE(failed.abnormal_end);
  EXPECT_FALSE(lock.broken());
  EXPECT_EQ(json_value_to_text(tool_result(failed)["structuredContent"]), R"({"error":"index unavailable"})");

  BodyOutcome thrown = run_body([&]() -> Result<JsonValue> {
    auto held = TROVEX_TRY(lock.try_lock("busy"));
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(thrown.abnormal_end);
  EXPECT_NE(thrown.abnormal_end->find("boom"), std::string::npos);
  EXPECT_TRUE(lock.broken());
  auto after = lock.try_lock("lock busy");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "lock busy");

  // An exception thrown without the lock leaves it as it was.
  StateLock<int> other(0);
  (void)run_body([]() -> Result<JsonValue> { throw std::runtime_error("outside"); });
  EXPECT_FALSE(other.broken());
}

TEST(PermitTest, OnePermitReturnedWhenReleased) {
  Permit permit;
  auto first = permit.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(permit.try_acquire());
  first->release();
  EXPECT_TRUE(permit.try_acquire());  // dropped again at once
  EXPECT_TRUE(permit.try_acquire());
}

// A latch the injected body waits on.
class Latch {
 public:
  void wait_entered_and_released() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_entered(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

class Admission : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    write_file("notes.txt", "alpha beta\n");
    reindex();
  }
};

TEST_F(Admission, OverlappingCallsAreRefusedAtOnceAndTheFirstCompletes) {
  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  Latch latch;
  ServeHooks hooks;
  int bodies = 0;
  hooks.before_body = [&] {
    if (++bodies == 1) latch.wait_entered_and_released();  // only the first body waits
  };
  Status served;
  std::thread server([&] { served = serve_connection(open_state(), input[0], output[1], hooks); });

  auto send = [&](const std::string& line) {
    ASSERT_TRUE(platform::write_all(input[1], line + "\n", nullptr));
  };
  std::string pending;
  auto next_answer = [&]() -> std::string {
    for (;;) {
      if (auto lf = pending.find('\n'); lf != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return line;
      }
      char buffer[4096];
      auto got = platform::read_some(output[0], buffer, sizeof buffer, nullptr);
      if (!got || *got == 0) return {};
      pending.append(buffer, *got);
    }
  };

  send(testing::initialize_line());
  EXPECT_NE(next_answer().find("\"protocolVersion\""), std::string::npos);
  send(testing::call_line(1, "search", R"({"query":"alpha"})"));
  latch.wait_entered(1);
  // Each tool's permit text, answered while the first body still waits.
  send(testing::call_line(2, "search", R"({"query":"alpha"})"));
  EXPECT_EQ(testing::structured_content(next_answer()),
            nlohmann::json::parse(R"({"error":"Search worker busy; retry after active call"})"));
  send(testing::call_line(3, "read_source", R"({"handle":"x"})"));
  EXPECT_EQ(testing::structured_content(next_answer()),
            nlohmann::json::parse(R"({"error":"Search worker busy; retry later"})"));
  send(testing::call_line(4, "stats", ""));
  EXPECT_EQ(testing::structured_content(next_answer()),
            nlohmann::json::parse(R"({"error":"Search worker busy; retry after active call"})"));
  // Decoding failures need no permit.
  send(testing::call_line(5, "search", "{}"));
  EXPECT_NE(next_answer().find("missing field `query`"), std::string::npos);

  latch.open();
  const std::string first = next_answer();
  EXPECT_TRUE(first.starts_with(R"({"id":1,)")) << first;
  EXPECT_EQ(testing::structured_content(first)["results"].size(), 1u);

  // The permit and the lock are free by the time an answer is written: a call
  // sent right after it is admitted.
  send(testing::call_line(6, "stats", ""));
  EXPECT_EQ(testing::structured_content(next_answer())["files"]["files"], 1);

  // The input ends while a body runs: its answer is still written, then
  // serving ends.
  Latch second;
  hooks.before_body = [&] { second.wait_entered_and_released(); };
  send(testing::call_line(7, "stats", ""));
  second.wait_entered(1);
  ::close(input[1]);
  second.open();
  const std::string last = next_answer();
  EXPECT_TRUE(last.starts_with(R"({"id":7,)")) << last;
  server.join();
  EXPECT_TRUE(served) << served.error().to_string();
  ::close(input[0]);
  ::close(output[0]);
  ::close(output[1]);
}

}  // namespace
}  // namespace trovex::mcp
