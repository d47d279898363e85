// The embedding worker's line protocol, without processes: reading one
// bounded line, the handshake record and its contract, request encoding,
// and the checks of returned vectors and windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/platform/process.h"
#include "trovex-core/protocol/semantic_records.h"
#include "trovex-semantic/embedding_provider.h"

namespace trovex {

// One output line of the worker may hold this many bytes with its line feed.
inline constexpr std::size_t kMaxWorkerLineBytes = 4'194'304;  // 4 MiB
// An encoded request must stay below this many bytes.
inline constexpr std::size_t kMaxWorkerRequestBytes = 16'777'216;  // 16 MiB
// Arrays and objects of a worker line nest at most this deep.
inline constexpr std::size_t kMaxWorkerJsonDepth = 64;

inline constexpr std::string_view kExpectedWorkerModel = "google/embeddinggemma-2";
inline constexpr std::string_view kExpectedWorkerRuntime = "b11461-no-logits-v1";
inline constexpr std::uint64_t kQueryContextTokens = 512;

// Why the reader could not hand over a line. A protocol failure is the
// worker speaking badly (never retried); a transport failure is its output
// failing or ending.
struct ReaderFailure {
  enum class Kind { kProtocol, kTransport };
  Kind kind = Kind::kTransport;
  std::string text;
};

// One line of worker output: a parsed JSON value, or why there is none.
using WorkerLine = std::variant<json::StrictValue, ReaderFailure>;

// Reads protocol lines from the worker's standard output through one 8 KiB
// buffer; a line is never held past the line budget.
class WorkerLineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8'192;
  // `cancel` (may be null) ends a wait for output.
  WorkerLineReader(int fd, const platform::CancelSignal* cancel) : fd_(fd), cancel_(cancel) {}
  WorkerLineReader(const WorkerLineReader&) = delete;
  WorkerLineReader& operator=(const WorkerLineReader&) = delete;

  WorkerLine read_line();

 private:
  int fd_;
  const platform::CancelSignal* cancel_;
  char buffer_[kBufferBytes];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The handshake line as a WorkerInfo: an object whose members are checked
// for type and repetition in text order, then the first missing required
// member in table order is named. Unknown members are ignored.
Result<WorkerInfo> decode_worker_info(const json::StrictValue& value);

// What the started worker must have said of itself.
struct HandshakeExpectation {
  std::uint64_t threads = 0;
  bool force_cpu = false;
  bool query_role = false;
};
bool handshake_honours_contract(const WorkerInfo& info, const HandshakeExpectation& expected);

// A request object: members written in ascending byte order of their names.
using RequestValue = std::variant<bool, std::uint64_t, std::string, std::vector<std::string>>;
using WorkerRequest = std::map<std::string, RequestValue, std::less<>>;

void insert_request_member(WorkerRequest& request, std::string name, RequestValue value);

// Compact JSON without a line feed; text that is not valid UTF-8 cannot be
// sent and is refused.
Result<std::string> encode_worker_request(const WorkerRequest& request);

// The "vectors" of an answer: exactly `expected` vectors of 768 finite
// floats, each with an L2 norm (summed in single precision, in index order)
// within 0.0001 of 1.
Result<std::vector<Embedding>> validate_embedding_batch(const json::StrictValue& answer, std::size_t expected);

// The "windows" of an answer, decoded (not yet checked against a passage).
Result<std::vector<TextWindow>> decode_text_windows(const json::StrictValue& answer);

// A member of the answer object of the given kind, else null (absent, of
// another kind, or the answer is no object).
const json::StrictValue* answer_member(const json::StrictValue& answer, std::string_view name,
                                       json::StrictValue::Kind kind);

}  // namespace trovex
