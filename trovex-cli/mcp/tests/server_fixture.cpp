/*
 * Gives each test a throwaway folder with its own index, and runs the server's connection code
 * over ordinary files. SetUp makes the directories, write_file fills root_, reindex records root_
 * in db_, and open_state opens that index for a run. serve_text stores the requests in a file,
 * passes descriptors to serve_connection and splits the output into answer lines. A file written
 * after reindex stays out of the index until reindex runs again.
 */
#include "trovex-cli/mcp/tests/server_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "trovex-core/reconcile/reconcile.h"

namespace trovex::mcp::testing {

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void ServerFixture::SetUp() {
  char pattern[] = "/tmp/trovex-mcp-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // mkdtemp has replaced the X's in pattern in place. Resolving links matters where /tmp is itself
  // one, as on macOS, because tests compare paths built from root_ as text.
  dir_ = fs::canonical(pattern);
  root_ = dir_ / "root";
  // The index sits beside root_, so indexing root_ does not walk over the index's own file.
  db_ = dir_ / "i.db";
  fs::create_directories(root_);
}

void ServerFixture::TearDown() {
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // teardown.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ServerFixture::write_file(const fs::path& relative, std::string_view text) {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void ServerFixture::reindex() {
  auto handle = open_search_database(db_);
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto summary = reconcile_index(*handle, root_, {root_}, default_exclusion_rules());
  ASSERT_TRUE(summary) << summary.error().to_string();
}

McpState ServerFixture::open_state() {
  auto handle = open_search_database(db_);
  EXPECT_TRUE(handle) << handle.error().to_string();
  return McpState{std::move(*handle), {}, std::nullopt};
}

ServedRun ServerFixture::serve_text(std::string_view input, const ServeHooks& hooks) {
  const fs::path in_path = dir_ / ".input", out_path = dir_ / ".output";
  { std::ofstream(in_path, std::ios::binary) << input; }
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // O_TRUNC empties the output of an earlier run in the same test, so answers holds the lines of
  // this run alone.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ServedRun run{serve_connection(open_state(), in, out, hooks), {}};
  ::close(in);
  ::close(out);
  std::istringstream lines(read_whole(out_path));
  for (std::string line; std::getline(lines, line);) run.answers.push_back(line);
  return run;
}

ServedRun ServerFixture::serve_lines(const std::vector<std::string>& lines, const ServeHooks& hooks) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  return serve_text(input, hooks);
}

std::string initialize_line(std::string_view protocol_version) {
  return std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") +
         std::string(protocol_version) + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

std::string call_line(int id, std::string_view tool, std::string_view arguments_json) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"";
  // Empty arguments_json leaves the key out entirely; other text is pasted in unescaped, so it
  // must already be valid JSON.
  if (!arguments_json.empty()) line += R"(,"arguments":)" + std::string(arguments_json);
  return line + "}}";
}

nlohmann::json structured_content(const std::string& answer) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into a test failure.
  const auto message = nlohmann::json::parse(answer, nullptr, false);
  if (message.is_discarded() || !message.contains("result") || !message["result"].contains("structuredContent")) {
    ADD_FAILURE() << "not a tool result: " << answer;
    return nlohmann::json();
  }
  return message["result"]["structuredContent"];
}

}  // namespace trovex::mcp::testing
