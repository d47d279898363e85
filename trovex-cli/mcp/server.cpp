/*
 * Serves an index to one client over a pair of descriptors. serve opens the index and, when a
 * model is given, a warmed-up semantic service, then hands both as one state to serve_connection.
 * That loop reads lines on the calling thread and passes requests to Connection, which answers
 * protocol methods and refusals directly and posts tool bodies to a body thread. Both threads
 * write through the same writer, so a refusal can overtake the answer of an earlier call and
 * clients must match answers by id. Tools are refused until an initialize or server/discover
 * answer has been written.
 */
#include "trovex-cli/mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/platform/process.h"
#include "trovex-cli/mcp/admission.h"
#include "trovex-cli/mcp/messages.h"
#include "trovex-cli/mcp/tool_inputs.h"
#include "trovex-cli/mcp/tools.h"
#include "trovex-cli/mcp/transport.h"
#include "trovex-cli/output.h"
#include "trovex-service/hybrid_search.h"
#include "trovex-service/semantic_open.h"

namespace trovex::mcp {

namespace {

using json::StrictValue;
using Kind = StrictValue::Kind;

JsonValue server_identity() {
  JsonValue info = JsonValue::object();
  info["name"] = std::string(kServerName);
  info["version"] = std::string(kServerVersion);
  return info;
}

// Tools only, without a list-changed flag.
JsonValue server_capabilities() {
  JsonValue capabilities = JsonValue::object();
  capabilities["tools"] = JsonValue::object();
  return capabilities;
}

// The returned view points into the static version table, not into the request. A missing or
// non-string version is treated like an unknown one: "1999-01-01" gets the first entry, while
// "2025-06-18" gets itself.
std::string_view negotiate_version(const StrictValue* params) {
  const StrictValue* requested = params != nullptr ? params->last_member("protocolVersion") : nullptr;
  if (requested != nullptr && requested->is(Kind::kString)) {
    for (std::string_view version : kProtocolVersions)
      if (requested->text == version) return version;
  }
  return kProtocolVersions[0];
}

JsonValue initialize_result(const StrictValue* params) {
  JsonValue result = JsonValue::object();
  result["capabilities"] = server_capabilities();
  result["instructions"] = std::string(kServerInstructions);
  result["protocolVersion"] = std::string(negotiate_version(params));
  result["serverInfo"] = server_identity();
  return result;
}

JsonValue discover_result() {
  JsonValue versions = JsonValue::array();
  for (std::string_view version : kProtocolVersions) versions.push_back(std::string(version));
  JsonValue meta = JsonValue::object();
  meta["io.modelcontextprotocol/serverInfo"] = server_identity();
  JsonValue result = JsonValue::object();
  result["_meta"] = std::move(meta);
  result["capabilities"] = server_capabilities();
  result["instructions"] = std::string(kServerInstructions);
  result["serverInfo"] = server_identity();
  result["supportedVersions"] = std::move(versions);
  return result;
}

// Why serving ended.
enum class EndReason { kInputEnded, kUndecodable, kLineTooLong, kReadFailed, kWriteFailed };

// Ties one client's protocol state to the tool state. answer runs on the reading thread, while
// posted bodies use lock_, writer_ and hooks_ from the body thread, so the object must stay in
// place until those bodies have ended.
class Connection {
 public:
  Connection(McpState state, int out_fd, const ServeHooks& hooks)
      : lock_(std::move(state)), writer_(out_fd), hooks_(hooks) {}

  // Answers one request; false when the answer could not be written.
  bool answer(const Message& request) {
    const RequestId& id = request.id;
    const std::string& method = request.method;
    // The connection counts as initialised once the client has its answer.
    if (method == "initialize") return initialize(result_message(id, initialize_result(request.params())));
    // This also opens the connection for tool calls, so a client may skip initialize altogether.
    if (method == "server/discover") return initialize(result_message(id, discover_result()));
    if (method == "ping") return send(result_message(id, JsonValue::object()));
    if (method == "tools/list" || method == "tools/call") {
      // The test comes before the tool name or arguments are looked at, so an early call gets this
      // error whatever its params hold.
      if (!initialized_) return send(error_message(id, JsonRpcCode::kInvalidRequest, "Server not initialized"));
      if (method == "tools/list") return send(result_message(id, tool_list()));
      return call_tool(request);
    }
    return send(error_message(id, JsonRpcCode::kMethodNotFound, "Method not found"));
  }

  bool initialized() const { return initialized_; }

  // Lets the body in flight finish and write its answer.
  void finish() { bodies_.wait_idle(); }

 private:
  using Body = std::function<Result<JsonValue>(McpStateLock&)>;

  bool send(const std::string& message) { return writer_.write_message(message).has_value(); }

  // The flag is set only after the write succeeded. When the write fails, serve_connection still
  // sees an uninitialised connection and reports a failed start.
  bool initialize(const std::string& answer) {
    if (!send(answer)) return false;
    initialized_ = true;
    return true;
  }

  bool invalid_params(const RequestId& id, std::string_view message) {
    return send(error_message(id, JsonRpcCode::kInvalidParams, message));
  }

  // Checks run from the outside in: params, tool name, known tool, then arguments. All of this
  // happens before admit, so a malformed call gets its decoding error even while another body
  // holds the permit. The return value tells only whether an answer written here got out.
  bool call_tool(const Message& request) {
    const RequestId& id = request.id;
    const StrictValue* params = request.params();
    if (params == nullptr || !params->is(Kind::kObject)) return invalid_params(id, "invalid params");
    const StrictValue* name = params->last_member("name");
    if (name == nullptr || !name->is(Kind::kString)) return invalid_params(id, "invalid params: missing tool name");
    const auto tool = find_tool(name->text);
    if (!tool) return invalid_params(id, "tool not found");
    const StrictValue* arguments = params->last_member("arguments");
    // An explicit null is treated as no arguments, so search reports the missing `query` field and
    // not a wrong type.
    if (arguments != nullptr && arguments->is(Kind::kNull)) arguments = nullptr;

    constexpr std::string_view kDecodeFailure = "failed to deserialize parameters: ";
    switch (*tool) {
      case ToolKind::kSearch: {
        auto input = decode_search_input(arguments);
        if (!input) return invalid_params(id, std::string(kDecodeFailure) + input.error());
        // The decoded input moves into the closure because the body may start after this function
        // and its locals are gone.
        return admit(id, kSearchBusy, [input = std::move(*input)](McpStateLock& lock) {
          return run_search(input, lock);
        });
      }
      case ToolKind::kReadSource: {
        auto input = decode_source_input(arguments);
        if (!input) return invalid_params(id, std::string(kDecodeFailure) + input.error());
        return admit(id, kReadSourceBusy, [input = std::move(*input)](McpStateLock& lock) {
          return run_read_source(input, lock);
        });
      }
      case ToolKind::kStats:  // its arguments are never looked at
        return admit(id, kStatsBusy, [](McpStateLock& lock) { return run_stats(lock); });
    }
    return invalid_params(id, "tool not found");
  }

  // One body at a time: a call that finds the permit taken is answered at
  // once; an admitted body answers from the body thread after releasing the
  // state lock and then the permit, so that the next call finds both free.
  bool admit(const RequestId& id, const BusyTexts& busy, Body body) {
    // Trying instead of waiting keeps the reading thread free for pings and further refusals. The
    // refusal is a tool result carrying an error, not a JSON-RPC error.
    std::optional<Permit::Held> held = permits_.try_acquire();
    if (!held) return send(result_message(id, tool_error_from_message(busy.permit)));
    // The id is copied because the request is destroyed once the reading loop moves on. The permit
    // moves in with the body and so stays taken from admission until the release below, including
    // any time before the body starts.
    bodies_.post([this, id, held = std::move(*held), body = std::move(body)]() mutable {
      if (hooks_.before_body) hooks_.before_body();
      // The body receives the state lock itself and takes it inside run_body, so a thrown
      // exception becomes an outcome that can still be answered.
      BodyOutcome outcome = run_body([&] { return body(lock_); });
      held.release();
      // The client may be gone; the answer is dropped then.
      (void)writer_.write_message(result_message(id, tool_result(outcome)));
    });
    // True means the call was accepted, not answered. A write that fails later on the body thread
    // does not end the reading loop.
    return true;
  }

  McpStateLock lock_;
  Permit permits_;
  MessageWriter writer_;
  // Held by reference, so the caller's hooks must outlive the connection.
  const ServeHooks& hooks_;
  // Needs no lock: it is read and set on the reading thread, and the bodies do not touch it.
  bool initialized_ = false;
  BodyThread bodies_;  // last: joined before what its bodies use goes away
};

// Puts the reason under a common top message. read_error matters only for a failed read; the other
// reasons have fixed texts.
Status ended_before_initialization(EndReason reason, std::optional<Error> read_error) {
  Error error = [&] {
    switch (reason) {
      case EndReason::kInputEnded:
        return Error("input ended before the client initialized the connection");
      case EndReason::kUndecodable:
        return Error("undecodable input line before initialization");
      case EndReason::kLineTooLong:
        return Error(fmt::format("input line exceeds {} bytes before initialization", kMaxLineBytes));
      case EndReason::kWriteFailed:
        return Error("cannot write to standard output");
      case EndReason::kReadFailed:
        break;
    }
    return read_error ? std::move(*read_error).context("cannot read standard input") : Error("cannot read standard input");
  }();
  return fail(std::move(error).context("MCP initialization failed"));
}

}  // namespace

Status serve_connection(McpState state, int in_fd, int out_fd, const ServeHooks& hooks) {
  Connection connection(std::move(state), out_fd, hooks);
  LineReader reader(in_fd);
  std::string line;
  // The plain end of input breaks out below without setting a reason, so this initial value stands
  // for it.
  EndReason reason = EndReason::kInputEnded;
  std::optional<Error> read_error;
  for (;;) {
    auto next = reader.next(line);
    if (!next) {
      reason = EndReason::kReadFailed;
      read_error = std::move(next).error();
      break;
    }
    if (*next == LineStatus::kEnd) break;
    if (*next == LineStatus::kTooLong) {
      reason = EndReason::kLineTooLong;
      break;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // a blank line carries no message
    std::optional<Message> message = decode_message(line);
    if (!message) {
      reason = EndReason::kUndecodable;
      break;
    }
    // Notifications and the client's responses need no answer.
    if (message->kind != MessageKind::kRequest) continue;
    if (!connection.answer(*message)) {
      reason = EndReason::kWriteFailed;
      break;
    }
  }
  // Must come before any return, so that a call admitted just before the input ended still gets
  // its answer written.
  connection.finish();
  // Once initialised, every way of ending counts as success, even a failed read or an undecodable
  // line; the reason is then dropped.
  if (!connection.initialized()) return ended_before_initialization(reason, std::move(read_error));
  return {};
}

Status serve(const ServeOptions& options, const ServeHooks& hooks) {
  std::error_code ec;
  // The error-code overload makes a missing or unreadable path yield false instead of throwing, so
  // it gets the same message as a directory.
  if (!std::filesystem::is_regular_file(options.db, ec)) return fail("MCP requires an existing explicit index file");
  IndexHandle index = TROVEX_TRY(open_search_database(options.db));
  // Both or neither: with neither the server runs without a semantic service, and one alone is
  // refused before anything is started.
  if (options.model_dir.has_value() != options.embedding_worker.has_value())
    return fail("Supply both model directory and worker");
  McpState state{std::move(index), {}, std::nullopt};
  if (options.model_dir) {
    // The server never embeds anything itself: an index without vectors is
    // refused before the embedding worker is started.
    const IndexStatistics statistics = TROVEX_TRY(read_index_statistics(options.db, true));
    if (!statistics.active_generation || statistics.chunk_count == 0)
      return fail("No semantic generation; run explicit indexing/embedding outside MCP first");
    HybridSearchService semantic = TROVEX_TRY(open_search_database_with_runtime(
        options.db, *options.model_dir, *options.embedding_worker, options.cpu_threads));
    TROVEX_TRY(warm_up_search(semantic));  // a failure releases the service and its worker
    state.semantic.emplace(std::move(semantic));
  }

  // Standard output carries the protocol alone: no child may inherit it.
  (void)::fcntl(STDOUT_FILENO, F_SETFD, FD_CLOEXEC);
  // The mode has to be read here, before the state is moved into serve_connection.
  write_stderr(fmt::format("trovex MCP ready: {} mode; stdio only\n", search_mode_text(state.mode())));
  return serve_connection(std::move(state), STDIN_FILENO, STDOUT_FILENO, hooks);
}

}  // namespace trovex::mcp
