/*
 * Pins down the worker protocol from the outside: byte streams are fed to the line reader through
 * a temporary file, JSON texts go through the strict parser into the info decoder, and request
 * members are inserted and then encoded. The first two tests are tables of cases, each run under
 * its own trace name so that a failing row can be identified. The last test builds a single
 * request step by step, so the order of its inserts matters.
 */
#include "trovex-semantic/worker_protocol.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <variant>

#include "trovex-media/tests/temp_dir.h"

namespace trovex {
namespace {

// The lines a reader gets from `bytes`, until its first failure.
std::vector<WorkerLine> read_all(std::string_view bytes) {
  media::testing::TempDir temp;
  const auto file = temp.write("out", bytes);
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  WorkerLineReader reader(fd.get(), nullptr);
  std::vector<WorkerLine> lines;
  // The failure is stored before the return, so the result is never empty and its last entry is
  // the only failure. The loop relies on the reader reporting a failure at end of file.
  for (;;) {
    lines.push_back(reader.read_line());
    if (std::holds_alternative<ReaderFailure>(lines.back())) return lines;
  }
}

// The two quotes and the feed take 3 bytes, so 5 gives two x's between quotes plus the feed.
// Values below 3 would wrap the unsigned subtraction.
std::string json_string_line(std::size_t bytes_with_feed) {
  return "\"" + std::string(bytes_with_feed - 3, 'x') + "\"\n";
}

TEST(WorkerLineReader, LinesAndTheByteBudget) {
  const std::string budget = "Gemma worker response exceeds protocol byte budget";
  struct Case {
    const char* name;
    // A std::string rather than a C string, since the NUL case needs its explicit length of 4 to
    // keep the bytes after the NUL.
    std::string bytes;
    std::size_t values;  // lines read before the failure
    ReaderFailure::Kind kind;
    std::string text;  // the failure's text, or its start
  } cases[] = {
      {"end of output", "", 0, ReaderFailure::Kind::kTransport, "Gemma worker closed its output"},
      {"lines across buffer refills", "{\"a\":1}\n[2]\n" + std::string(9000, ' ') + "3\n", 3,
       ReaderFailure::Kind::kTransport, "Gemma worker closed its output"},
      {"line at the budget", json_string_line(kMaxWorkerLineBytes), 1, ReaderFailure::Kind::kTransport,
       "Gemma worker closed its output"},
      {"one byte over", json_string_line(kMaxWorkerLineBytes + 1), 0, ReaderFailure::Kind::kProtocol, budget},
      {"far over", std::string(5 * 1024 * 1024, 'x'), 0, ReaderFailure::Kind::kProtocol, budget},
      {"last line without feed", "{}\n{}", 1, ReaderFailure::Kind::kProtocol, budget},
      {"not JSON", "{}\nhello\n", 1, ReaderFailure::Kind::kProtocol, "Invalid Gemma worker JSON: "},
      {"NUL byte", std::string("{}\0\n", 4), 0, ReaderFailure::Kind::kProtocol, "Invalid Gemma worker JSON: "},
      {"two values on a line", "{} {}\n", 0, ReaderFailure::Kind::kProtocol, "Invalid Gemma worker JSON: "},
      {"CRLF", "{}\r\n", 1, ReaderFailure::Kind::kTransport, "Gemma worker closed its output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WorkerLine> lines = read_all(c.bytes);
    // The extra one is the closing failure: three good lines give four entries. A wrong count ends
    // the test here, before the last entry is judged.
    ASSERT_EQ(lines.size(), c.values + 1);
    const ReaderFailure& failure = std::get<ReaderFailure>(lines.back());
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_TRUE(failure.text.starts_with(c.text)) << failure.text;
  }
}

TEST(WorkerInfoDecoding, MembersAreCheckedStrictly) {
  // Left without braces so that a case can append members before closing the object.
  const std::string base =
      R"("ready":true,"model":"m","dimensions":768,"device":"cpu","threads":2,"runtime":"r")";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: decodes
  } cases[] = {
      {"required only", "{" + base + "}", ""},
      {"first missing in table order", R"({"threads":2,"model":"m"})", "missing member `ready`"},
      {"next missing", R"({"ready":true})", "missing member `model`"},
      {"optional member missing", "{" + base + R"(,"role":"query"})", ""},
      {"float", "{" + base + R"(,"context_tokens":512.0})", "member `context_tokens` must be unsigned integer"},
      {"exponent", R"({"dimensions":7.68e2})", "member `dimensions` must be unsigned integer, found float `7.68e2`"},
      {"negative", R"({"threads":-2})", "member `threads` must be unsigned integer"},
      {"wrong type", R"({"ready":"yes"})", "member `ready` must be boolean"},
      {"duplicate", "{" + base + R"(,"device":"gpu"})", "duplicate member `device`"},
      {"not an object", "[true]", "expected a WorkerInfo object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse_strict(c.text, kMaxWorkerJsonDepth);
    // Every text must pass the parser, even the one with `device` twice, so the errors compared
    // below come from the decoder.
    ASSERT_TRUE(value);
    auto info = decode_worker_info(*value);
    if (c.message.empty()) {
      EXPECT_TRUE(info) << info.error().to_string();
    } else {
      ASSERT_FALSE(info);
      // A prefix is enough, which lets most cases omit the "found" part. The exponent case also
      // shows that a wrong type is reported ahead of the absent `ready`.
      EXPECT_TRUE(info.error().message().starts_with(c.message)) << info.error().message();
    }
  }
}

TEST(WorkerRequestEncoding, CompactWithSortedKeys) {
  WorkerRequest request;
  // Covers quote, backslash, feed and control byte, which must be escaped, and é, which must pass
  // through as UTF-8.
  insert_request_member(request, "text", std::string("a\"b\\c\n\x01 é"));
  insert_request_member(request, "op", std::string("documents"));
  insert_request_member(request, "debug_performance", true);
  insert_request_member(request, "width", std::uint64_t{912});
  insert_request_member(request, "texts", std::vector<std::string>{"x", "y"});
  insert_request_member(request, "op", std::string("query"));  // replaces
  auto encoded = encode_worker_request(request);
  ASSERT_TRUE(encoded);
  // Keys come out in byte order, not insertion order, and `op` appears once with its later value.
  EXPECT_EQ(*encoded,
            R"({"debug_performance":true,"op":"query","text":"a\"b\\c\n\u0001 é","texts":["x","y"],"width":912})");

  // 0xC3 opens a two-byte UTF-8 sequence that never finishes. The other members were just encoded
  // successfully, so the refusal can only come from this one.
  insert_request_member(request, "title", std::string("\xc3"));
  auto refused = encode_worker_request(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Gemma request text is not valid UTF-8");
}

}  // namespace
}  // namespace trovex
