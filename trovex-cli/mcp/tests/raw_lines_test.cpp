// Raw JSON-RPC lines, for what a well-behaved client never sends: malformed
// requests and arguments, undecodable and overlong lines, the ends of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "trovex-cli/mcp/tests/server_fixture.h"
#include "trovex-cli/mcp/transport.h"

namespace trovex::mcp::testing {
namespace {

// Builds the exact expected line, keys in byte order, for comparison as text. The message goes in
// unescaped, so a caller whose message holds quotes must write them already escaped, as the case
// with the string \"true\" does.
std::string error_answer(std::string_view id, int code, std::string_view message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// A tool error is a successful JSON-RPC result that carries the same object twice: as a string
// inside content and as plain JSON in structuredContent. With the text x, the object is
// {"error":"x"}, and dump turns it into the quoted string "{\"error\":\"x\"}" for the first place.
// The text itself is inserted unescaped.
std::string tool_error_answer(std::string_view id, std::string_view text) {
  const std::string object = R"({"error":")" + std::string(text) + R"("})";
  nlohmann::json escaped = object;
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + escaped.dump() +
         R"(,"type":"text"}],"isError":true,"structuredContent":)" + object + "}}";
}

// The order is part of the expected answer, because the unknown-field error lists the names and is
// compared byte for byte.
constexpr std::string_view kSearchFields =
    "`query`, `limit`, `folder`, `code_only`, `extension`, `min_size`, `max_size`, `min_duration_ms`, "
    "`max_duration_ms`, `modified_after_ms`, `modified_before_ms`";

// Gives each test a small index over one text file, so that searches for alpha have something to
// find.
class RawLines : public ServerFixture {
 protected:
  // The file has to exist before reindex runs, and the base set-up has to come before both.
  void SetUp() override {
    ServerFixture::SetUp();
    write_file("notes.txt", "alpha beta\nsecond alpha line\n");
    reindex();
  }
};

// Runs each request on a connection of its own, straight after initialize, so no case can be
// affected by the permit, handles or errors of another. Answers are compared as whole strings,
// which also pins the key order and the exact echo of the id.
TEST_F(RawLines, EachRequestGetsItsAnswer) {
  const std::string deserialize = "failed to deserialize parameters: ";
  struct Case {
    std::string request;
    std::string answer;  // exact; empty: no answer at all
  };
  // Many values sit just past a limit. 65536, 4294967296 and 9223372036854775808 are one more than
  // u16, u32 and i64 can hold. 5.0 and 1e1 are refused as floating point although their values are
  // whole. The query of 4094 letters and 3 spaces has 4097 bytes, so trailing spaces count towards
  // the 4096. A handle of 65 bytes is invalid, while one of 64 is merely unknown. The ids
  // 18446744073709551615 and -4 take the unsigned and the signed path of decode_message.
  const std::vector<Case> cases = {
      // Decoding failures are JSON-RPC errors, never tool results.
      {call_line(1, "search", R"({"query":"alpha","top_k":3})"),
       error_answer("1", -32602, deserialize + "unknown field `top_k`, expected one of " + std::string(kSearchFields))},
      {call_line(1, "search", ""), error_answer("1", -32602, deserialize + "missing field `query`")},
      {call_line(1, "search", "null"), error_answer("1", -32602, deserialize + "missing field `query`")},
      {call_line(1, "search", R"({"query":null})"),
       error_answer("1", -32602, deserialize + "invalid type: null, expected a string")},
      {call_line(1, "search", R"({"query":"a","limit":null})"),
       error_answer("1", -32602, deserialize + "invalid type: null, expected u16")},
      {call_line(1, "search", R"({"query":"a","code_only":null})"),
       error_answer("1", -32602, deserialize + "invalid type: null, expected a boolean")},
      {call_line(1, "search", R"({"query":"a","code_only":"true"})"),
       error_answer("1", -32602, deserialize + R"(invalid type: string \"true\", expected a boolean)")},
      {call_line(1, "search", R"({"query":"a","limit":65536})"),
       error_answer("1", -32602, deserialize + "invalid value: integer `65536`, expected u16")},
      {call_line(1, "search", R"({"query":"a","limit":-1})"),
       error_answer("1", -32602, deserialize + "invalid value: integer `-1`, expected u16")},
      {call_line(1, "search", R"({"query":"a","limit":5.0})"),
       error_answer("1", -32602, deserialize + "invalid type: floating point `5.0`, expected u16")},
      {call_line(1, "search", R"({"query":"a","limit":1e1})"),
       error_answer("1", -32602, deserialize + "invalid type: floating point `1e1`, expected u16")},
      {call_line(1, "search", R"({"query":"a","min_size":-1})"),
       error_answer("1", -32602, deserialize + "invalid value: integer `-1`, expected u64")},
      {call_line(1, "search", R"({"query":"a","max_duration_ms":4294967296})"),
       error_answer("1", -32602, deserialize + "invalid value: integer `4294967296`, expected u32")},
      {call_line(1, "search", R"({"query":"a","modified_after_ms":9223372036854775808})"),
       error_answer("1", -32602, deserialize + "invalid value: integer `9223372036854775808`, expected i64")},
      {call_line(1, "search", R"(["alpha"])"),
       error_answer("1", -32602, deserialize + "invalid type: sequence, expected a map")},
      {call_line(1, "read_source", ""), error_answer("1", -32602, deserialize + "missing field `handle`")},
      {call_line(1, "read_source", R"({"handle":"x","path":"/etc/passwd"})"),
       error_answer("1", -32602, deserialize + "unknown field `path`, expected `handle`")},
      {call_line(1, "read_source", R"({"handle":7})"),
       error_answer("1", -32602, deserialize + "invalid type: integer `7`, expected a string")},
      {call_line(1, "grep", R"({"query":"a"})"), error_answer("1", -32602, "tool not found")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})",
       error_answer("1", -32602, "invalid params: missing tool name")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", error_answer("1", -32602, "invalid params")},
      // Value checks belong to the tool bodies: tool errors, before any lock.
      {call_line(1, "search", R"({"query":"a","limit":0})"), tool_error_answer("1", "Limit must be 1–100")},
      {call_line(1, "search", R"({"query":"a","limit":101})"), tool_error_answer("1", "Limit must be 1–100")},
      {call_line(1, "search", R"({"query":" \t "})"), tool_error_answer("1", "Query must contain 1–4096 UTF-8 bytes")},
      {call_line(1, "search", R"({"query":")" + std::string(4094, 'q') + R"(   "})"),
       tool_error_answer("1", "Query must contain 1–4096 UTF-8 bytes")},
      {call_line(1, "search", R"({"query":"a","folder":"\\\\server\\share"})"),
       tool_error_answer("1", "Folder filters require a local path; UNC/network/device addresses are unsupported")},
      {call_line(1, "search", R"({"query":"a","folder":")" + std::string(32'769, 'f') + R"("})"),
       tool_error_answer("1", "Folder filter exceeds 32768 bytes")},
      // The extension's length is checked before the folder's locality.
      {call_line(1, "search", R"({"query":"a","folder":"//host/x","extension":")" + std::string(33, 'e') + R"("})"),
       tool_error_answer("1", "Extension filter exceeds 32 bytes")},
      // The search's own errors reach the client as their top message alone.
      {call_line(1, "search", R"({"query":"a","min_size":10,"max_size":5})"),
       tool_error_answer("1", "minimum size exceeds maximum size")},
      {call_line(1, "read_source", R"({"handle":")" + std::string(65, 'h') + R"("})"),
       tool_error_answer("1", "Invalid source handle")},
      {call_line(1, "read_source", R"({"handle":")" + std::string(64, 'h') + R"("})"),
       tool_error_answer("1", "Unknown or expired source handle; search again")},
      {call_line(1, "read_source", R"({"handle":""})"),
       tool_error_answer("1", "Unknown or expired source handle; search again")},
      // Ids come back exactly; other methods are not found.
      {R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})", R"({"id":"a\"b","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":"ping"})", R"({"id":-4,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", error_answer("2", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"info"}})",
       error_answer("2", -32601, "Method not found")},
      // Notifications and the client's own responses get no answer.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Shortened because some requests carry tens of thousands of filler bytes that would swamp a
    // failure message.
    SCOPED_TRACE(c.request.substr(0, 200));
    const ServedRun run = serve_lines({initialize_line(), c.request});
    // The status is success in each case: a refused request is answered and does not end the
    // connection.
    EXPECT_TRUE(run.status) << run.status.error().to_string();
    ASSERT_GE(run.answers.size(), 1u);
    // An empty expectation means that only the initialize answer was written, so the count is what
    // proves the silence.
    if (c.answer.empty()) {
      EXPECT_EQ(run.answers.size(), 1u);
    } else {
      ASSERT_EQ(run.answers.size(), 2u);
      EXPECT_EQ(run.answers[1], c.answer);
    }
  }
}

// The counterpart to the refusals above: these arguments must pass decoding and the value checks,
// and the tool body must then succeed. The results themselves are not compared.
TEST_F(RawLines, ArgumentsThatDecode) {
  struct Case {
    std::string tool;
    std::string arguments;
  };
  // Null is accepted for folder, extension and min_size, unlike for limit and code_only in the
  // test above. The padded query has 4092 spaces and 4 letters, exactly the 4096 bytes allowed.
  // The folder case passes the fixture's own root as a local path.
  const std::vector<Case> cases = {
      {"search", R"({"query":"alpha","folder":null,"extension":null,"min_size":null})"},
      // A repeated key keeps its last value: limit 0 would be refused.
      {"search", R"({"query":"alpha","limit":0,"limit":5})"},
      {"search", R"({"query":")" + std::string(4092, ' ') + R"(alph"})"},
      {"search", R"({"query":"alpha","limit":100,"code_only":false,"modified_after_ms":-5})"},
      {"search", R"({"query":"alpha","folder":")" + root_.string() + R"("})"},
      // stats never looks at its arguments.
      {"stats", R"({"anything":[1,2,{"deep":null}]})"},
      {"stats", R"("not even an object")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 120));
    const ServedRun run = serve_lines({initialize_line(), call_line(1, c.tool, c.arguments)});
    ASSERT_EQ(run.answers.size(), 2u);
    const auto message = nlohmann::json::parse(run.answers[1]);
    // A JSON-RPC error would have no result member, so this check covers both decoding and the run
    // of the body.
    EXPECT_EQ(message["result"]["isError"], false) << run.answers[1];
  }
}

// Feeds raw bytes, line ends included, and checks both the final status and what was answered
// before the end. Most inputs that break off carry a further ping behind the bad line: the lack of
// its pong shows that reading stopped there.
TEST_F(RawLines, HowServingEnds) {
  const std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  const std::string pong = R"({"id":9,"jsonrpc":"2.0","result":{}})";
  struct Case {
    std::string name;
    std::string input;
    bool succeeds;
    std::vector<std::string> answers;  // after the initialize answer, when there is one
  };
  // A JSON object of exactly the limit; one more byte makes it too long.
  const std::string too_long = "{" + std::string(kMaxLineBytes - 2, ' ') + "}";
  // Spaces go in before the closing brace, so the line remains valid JSON. With a ping of n bytes
  // and a limit of L, the sum is (n - 1) + (L - n) + 1 = L.
  const std::string padded_ping = ping.substr(0, ping.size() - 1) + std::string(kMaxLineBytes - ping.size(), ' ') + "}";
  ASSERT_EQ(padded_ping.size(), kMaxLineBytes);
  // This string only fills the limit; the cases that use it append one space to go over.
  ASSERT_EQ(too_long.size(), kMaxLineBytes);
  // Success depends on whether initialisation was reached, not on how the input ended. A lone ping
  // is answered and still fails, since ping does not initialise, while a broken line after
  // initialize ends serving with success. A batch is refused because an array is not an object,
  // and a fractional id makes the line undecodable instead of earning an error answer. A
  // byte-order mark, CRLF line ends and a last line without LF are tolerated.
  const std::vector<Case> cases = {
      {"empty input", "", false, {}},
      {"undecodable before initialization", "{nope\n" + initialize_line() + "\n", false, {}},
      {"ping only", ping + "\n", false, {pong}},
      {"tools before initialization", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n", false,
       {error_answer("3", -32600, "Server not initialized")}},
      {"undecodable after initialization", initialize_line() + "\n{nope\n" + ping + "\n", true, {}},
      {"not JSON-RPC 2.0", initialize_line() + "\n" + R"({"jsonrpc":"1.0","id":1,"method":"ping"})" "\n" + ping + "\n",
       true, {}},
      {"fractional id", initialize_line() + "\n" + R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})" "\n" + ping + "\n",
       true, {}},
      {"a batch", initialize_line() + "\n[" + ping + "]\n" + ping + "\n", true, {}},
      {"NUL byte", initialize_line() + "\n" + ping + std::string(1, '\0') + "\n" + ping + "\n", true, {}},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF" + initialize_line() + "\r\n" + ping + "\r\n", true, {pong}},
      {"last line without LF", initialize_line() + "\n" + ping, true, {pong}},
      {"line of exactly the limit", initialize_line() + "\n" + padded_ping + "\n" + ping + "\n", true, {pong, pong}},
      {"line over the limit", initialize_line() + "\n" + too_long + " \n" + ping + "\n", true, {}},
      {"over the limit before initialization", too_long + " \n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServedRun run = serve_text(c.input);
    EXPECT_EQ(run.status.has_value(), c.succeeds) << (run.status ? "" : run.status.error().to_string());
    if (!run.status) {
      // The top message is the same for every early end; the specific cause lies beneath it and is
      // not checked here.
      EXPECT_EQ(run.status.error().message(), "MCP initialization failed");
    }
    std::vector<std::string> answers = run.answers;
    // Drops the initialize answer, known by its id 0, so that the table lists only what follows
    // it. The input is searched first because some cases never send initialize, and the list can
    // be empty when a bad line came before it.
    if (c.input.find("initialize") != std::string::npos && !answers.empty() && answers[0].starts_with(R"({"id":0,)"))
      answers.erase(answers.begin());
    EXPECT_EQ(answers, c.answers);
  }
}

// Checks the version echo and the fixed parts of the initialize result, then the other way to open
// a connection, through server/discover.
TEST_F(RawLines, ProtocolVersionIsNegotiated) {
  struct Case {
    std::string requested;
    std::string answered;
  };
  // Each version the server speaks comes back unchanged. The last case asks for an unknown one and
  // gets the server's own, the first in its table.
  const std::vector<Case> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2026-07-28"}, {"1999-01-01", "2026-07-28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const ServedRun run = serve_lines({initialize_line(c.requested)});
    ASSERT_EQ(run.answers.size(), 1u);
    const auto result = nlohmann::json::parse(run.answers[0])["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered);
    // Compared as a whole object, so a list-changed flag or a further capability would fail the
    // test.
    EXPECT_EQ(result["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
    EXPECT_EQ(result["serverInfo"], nlohmann::json::parse(R"({"name":"trovex","version":"0.1.0"})"));
  }
  // No initialize line is sent: the answer to server/discover alone must be enough for tools/list
  // to be served.
  const ServedRun discover = serve_lines({R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
                                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"});
  EXPECT_TRUE(discover.status);
  ASSERT_EQ(discover.answers.size(), 2u);
  const auto result = nlohmann::json::parse(discover.answers[0])["result"];
  // The server's own version has to lead the list, the same one that unknown requests are answered
  // with.
  EXPECT_EQ(result["supportedVersions"].front(), "2026-07-28");
  EXPECT_EQ(result["serverInfo"]["name"], "trovex");
  EXPECT_TRUE(nlohmann::json::parse(discover.answers[1])["result"].contains("tools"));
}

// A client that never receives the answer to its initialisation has not
// initialised the connection: serving then ends as an initialisation failure.
TEST_F(RawLines, AnUnsentInitializeAnswerFailsInitialization) {
  const std::string input_path = (dir_ / "input").string();
  // Covers both methods that can initialise a connection, as each must leave it uninitialised when
  // its answer cannot be written.
  for (const std::string& opening :
       {initialize_line(), std::string(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})")}) {
    SCOPED_TRACE(opening);
    { std::ofstream(input_path, std::ios::binary) << opening << "\n"; }
    // The temporary stream in the block above is already closed, so its bytes are in the file
    // before it is opened for reading.
    const int in = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    // Writing to a read-only descriptor returns an error, whereas a pipe with its reader closed
    // would also raise SIGPIPE and could kill the test.
    const int out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // every write fails
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const Status served = serve_connection(open_state(), in, out);
    ::close(in);
    ::close(out);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message(), "MCP initialization failed");
    // message() gives only the outermost context, so the cause has to be looked for in the full
    // text. It also shows that serving stopped at the failed write and not at the end of the input
    // file.
    EXPECT_NE(served.error().to_string().find("cannot write to standard output"), std::string::npos)
        << served.error().to_string();
  }
}

}  // namespace
}  // namespace trovex::mcp::testing
