// A deterministic stand-in for the local embedding worker, speaking its line
// protocol exactly. Command line: --model PATH --threads N --device auto|cpu
// [--role query]; anything else exits with status 2.
//
// Beside the model file:
//   fake-worker.log       appended: "argv ..." and "pid N" at each start, then
//                         "request <raw line>" for every request line
//   fake-worker-scenario  optional faults, one per line:
//     start <K|*> <action>              at start K (1-based, counted in the log)
//       exit | hang | not-json | no-newline | long-line <bytes> | raw <line> | merge <json>
//     request <N|*> [auto|cpu] <action> at request N of a start (of that device)
//       die | hang | not-json | long-line <bytes> | raw <line> | merge <json> | remove <member>
//       | dimensions <n> | scale <f> | count <n> | overflow
//     log off                           stop logging request lines
//     cache on                          answer each op as it was first answered
//                                       (an answer at once, for benchmarks)
// Text is embedded as a hashed bag of words over 768 dimensions, L2-normalised,
// so that texts sharing words are near. Every request line must be canonical:
// compact JSON with its keys in ascending order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr std::size_t kDimensions = 768;

// One fault line of the scenario file, split into words. An empty device matches either device
// argument.
struct Rule {
  std::string scope;  // "start" or "request"
  std::string which;  // number or "*"
  std::string device;  // "", "auto" or "cpu"
  std::string action;
  std::string argument;
};

// Set by main before anything is logged or the scenario is read, because both files are found
// through it.
std::filesystem::path g_dir;
bool g_log_requests = true;
bool g_cache_answers = false;

// Each line is opened, appended and closed on its own, so it is in the file as soon as the call
// returns. With O_APPEND every write goes to the current end, so workers sharing a directory do
// not overwrite each other's lines. A log that cannot be opened is silently skipped.
void log_line(const std::string& text) {
  const std::string line = text + "\n";
  const int fd = ::open((g_dir / "fake-worker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t ignored = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The log doubles as the start counter across processes. With two "argv " lines present, the
// caller is start 3, provided it counts before adding its own line.
int previous_starts() {
  std::ifstream log(g_dir / "fake-worker.log");
  int starts = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("argv ", 0) == 0) ++starts;
  }
  return starts;
}

// Rules keep their order in the file, which decides between several that match. Blank lines are
// skipped, and "log" and "cache" lines set a global switch instead of adding a rule.
std::vector<Rule> read_scenario() {
  std::vector<Rule> rules;
  std::ifstream in(g_dir / "fake-worker-scenario");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Rule rule;
    if (!(words >> rule.scope)) continue;
    if (rule.scope == "log") {
      std::string value;
      words >> value;
      if (value == "off") g_log_requests = false;
      continue;
    }
    if (rule.scope == "cache") {
      std::string value;
      words >> value;
      if (value == "on") g_cache_answers = true;
      continue;
    }
    words >> rule.which >> rule.action;
    // The device word is optional, so the word after the number may be either a device or the
    // action. In "request 2 cpu die" the word "cpu" is moved to the device and "die" is read next;
    // "request 2 die" leaves the device empty.
    if (rule.action == "auto" || rule.action == "cpu") {
      rule.device = rule.action;
      words >> rule.action;
    }
    // Takes the rest of the line with its inner spaces, since the argument may be JSON or a raw
    // line. It stays empty when nothing follows the action.
    std::getline(words >> std::ws, rule.argument);
    rules.push_back(rule);
  }
  return rules;
}

// The first match wins, so a rule for one number must stand above a "*" rule to have effect. The
// device compared is the command-line word, "auto" or "cpu", not the reported "gpu". The result
// points into `rules`, which must outlive it.
const Rule* find_rule(const std::vector<Rule>& rules, const std::string& scope, int number,
                      const std::string& device) {
  for (const Rule& rule : rules) {
    if (rule.scope != scope) continue;
    if (rule.which != "*" && rule.which != std::to_string(number)) continue;
    if (!rule.device.empty() && rule.device != device) continue;
    return &rule;
  }
  return nullptr;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe is buffered in full, so without the flush the client would wait for a line
  // still held here.
  std::fflush(stdout);
}

// pause returns after a handled signal, hence the loop. The process stays alive with its output
// open, so the client sees silence rather than end of file.
[[noreturn]] void hang() {
  for (;;) ::pause();
}

// A JSON string of exactly `bytes` bytes with its line feed.
std::string long_line(const std::string& argument) {
  const std::size_t bytes = std::stoull(argument);
  // The three bytes taken off are the two quotes and the line feed: an argument of 10 gives seven
  // x's. The argument must therefore be at least 3.
  return "\"" + std::string(bytes - 3, 'x') + "\"\n";
}

// Unsigned multiplication wraps modulo 2^64, so the same text has the same hash in every run.
// Reading the bytes as unsigned keeps those from 0x80 up from being sign-extended before the XOR.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Each word adds 1 or -1 to the slot its hash selects, with the sign taken from the top bit.
// Repeated words add up and word order has no effect.
std::vector<double> embed_text(const std::string& text, std::size_t dimensions = kDimensions) {
  std::vector<double> vector(dimensions, 0.0);
  std::string word;
  auto add = [&] {
    if (word.empty()) return;
    const std::uint64_t hash = fnv1a(word);
    vector[hash % dimensions] += (hash >> 63) != 0 ? -1.0 : 1.0;
    word.clear();
  };
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as parts of a word, so a multi-byte UTF-8 character is not split.
    if (std::isalnum(u) || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else {
      add();
    }
  }
  // The last word has no separator after it when the text ends in a letter, so it is added here.
  add();
  double norm = 0;
  for (const double v : vector) norm += v * v;
  // Reached for text without words, and also when words of opposite sign cancel in their slots. A
  // fixed unit vector avoids dividing by zero and still has length 1.
  if (norm == 0) {
    vector[0] = 1.0;
    return vector;
  }
  norm = std::sqrt(norm);
  // Rounding through float makes each value sent one that a float can hold exactly.
  for (double& v : vector) v = static_cast<double>(static_cast<float>(v / norm));
  return vector;
}

// Works from the length and padding alone and does not check the alphabet. "Zg==" gives 3 - 2 = 1
// byte. A length that is not a multiple of 4 gives the largest size_t, which is not a multiple of
// 4 either, so the audio check refuses it too.
std::size_t base64_decoded_size(const std::string& data) {
  if (data.size() % 4 != 0) return static_cast<std::size_t>(-1);
  std::size_t size = data.size() / 4 * 3;
  if (!data.empty() && data.back() == '=') --size;
  if (data.size() >= 2 && data[data.size() - 2] == '=') --size;
  return size;
}

// Windows of about 512 bytes (larger for long passages, so that there are at
// most 200) overlapping by about 64, on character boundaries.
json plan_windows(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them lands on the first
  // byte of a character. The end of the text is already a boundary and is left alone.
  auto boundary_at_most = [&](std::size_t offset) {
    while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
    return offset;
  };
  // The fixed 512 holds for texts below 102,400 bytes. A plain ASCII text of 1000 bytes gives the
  // windows 0-512, 448-960 and 896-1000.
  const std::size_t size = std::max<std::size_t>(512, text.size() / 200 + 1);
  json windows = json::array();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = boundary_at_most(std::min(text.size(), start + size));
    // If stepping back made no progress, the window takes the rest of the text. An empty text also
    // comes through here and yields one empty window, 0 to 0.
    if (end <= start) end = text.size();
    windows.push_back({{"text", text.substr(start, end - start)}, {"start_byte", start}, {"end_byte", end}});
    if (end >= text.size()) break;
    const std::size_t next = boundary_at_most(end > 64 ? end - 64 : 0);
    // The next start must lie beyond the current one or the loop would not end, so the overlap is
    // given up when it would not advance.
    start = next > start ? next : end;
  }
  return windows;
}

// Failure is reported in two ways: by filling `error`, when the returned value is to be ignored,
// or by an exception from at() or get() for a missing or mistyped member. The main loop turns both
// into an "ok": false line outside cache mode.
json answer_for(const json& request, const std::string& device, std::string& error) {
  const std::string op = request.value("op", "");
  json answer = {{"device", device}, {"ok", true}};
  if (op == "query" || op == "code_query") {
    answer["vectors"] = json::array({embed_text(request.at("text").get<std::string>())});
    if (request.value("debug_performance", false)) {
      // The figures are fixed and all different, so a test can tell if two of them were swapped.
      answer["performance"] = {{"tokenization_us", 11}, {"batch_prepare_us", 12}, {"inference_us", 13},
                               {"pool_normalize_us", 14}, {"token_count", 5}, {"ignored_us", 99}};
    }
  } else if (op == "documents") {
    json vectors = json::array();
    for (const auto& text : request.at("texts")) vectors.push_back(embed_text(text.get<std::string>()));
    answer["vectors"] = vectors;
  } else if (op == "windows") {
    answer["windows"] = plan_windows(request.at("text").get<std::string>());
  } else if (op == "image") {
    const std::string data = request.at("data").get<std::string>();
    const std::uint64_t width = request.at("width").get<std::uint64_t>();
    const std::uint64_t height = request.at("height").get<std::uint64_t>();
    if (!request.contains("projector") || base64_decoded_size(data) != width * height * 3) {
      error = "image data does not match its size";
      return {};
    }
    // The Base64 text is hashed into a word, so equal pixels give equal vectors. The leading word
    // keeps image and audio requests with the same data apart.
    answer["vectors"] = json::array({embed_text("image " + std::to_string(fnv1a(data)))});
  } else if (op == "audio") {
    const std::string data = request.at("data").get<std::string>();
    if (!request.contains("projector") || base64_decoded_size(data) % 4 != 0) {
      error = "audio data is not whole samples";
      return {};
    }
    answer["vectors"] = json::array({embed_text("audio " + std::to_string(fnv1a(data)))});
  } else {
    error = "unknown op";
    return {};
  }
  return answer;
}

// Applies a request rule to a normal answer; false when the rule has
// already written (or withheld) the line itself.
bool apply_rule(const Rule& rule, json& answer) {
  const std::string& a = rule.action;
  // Exits before any answer is written, so the client meets the end of the output instead of a
  // line.
  if (a == "die") std::exit(1);
  if (a == "hang") hang();
  if (a == "not-json") {
    write_out("this is not json\n");
    return false;
  }
  if (a == "long-line") {
    write_out(long_line(rule.argument));
    return false;
  }
  if (a == "raw") {
    write_out(rule.argument + "\n");
    return false;
  }
  if (a == "merge") {
    // Replaces or adds top-level members and leaves the others as they were.
    answer.update(json::parse(rule.argument));
  } else if (a == "remove") {
    answer.erase(rule.argument);
  } else if (a == "dimensions" || a == "scale" || a == "count" || a == "overflow") {
    json vectors = answer.value("vectors", json::array());
    // Answers without vectors, such as those for windows, pass through unchanged.
    if (vectors.empty()) return true;
    if (a == "dimensions") {
      const std::size_t n = std::stoull(rule.argument);
      for (auto& v : vectors) v = embed_text("some words", n);
    } else if (a == "scale") {
      const double scale = std::stod(rule.argument);
      for (auto& v : vectors)
        for (auto& x : v) x = x.get<double>() * scale;
    } else if (a == "count") {
      const std::size_t n = std::stoull(rule.argument);
      json resized = json::array();
      // Repeats the vectors in turn: two vectors with a count of 3 give first, second, first. A
      // count of 0 gives an empty array.
      for (std::size_t i = 0; i < n; ++i) resized.push_back(vectors[i % vectors.size()]);
      vectors = resized;
    } else {
      // Finite as a double but above the largest float, about 3.4e38, so it overflows only when
      // narrowed.
      vectors[0][0] = 1e39;
    }
    answer["vectors"] = vectors;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool shape = (args.size() == 6 || args.size() == 8) && args[0] == "--model" && args[2] == "--threads" &&
                     args[4] == "--device" && (args[5] == "auto" || args[5] == "cpu") &&
                     (args.size() == 6 || (args[6] == "--role" && args[7] == "query"));
  if (!shape) {
    std::fprintf(stderr, "fake-embedding-worker: bad command line\n");
    return 2;
  }
  const std::string model = args[1];
  const std::string threads = args[3];
  const std::string device_arg = args[5];
  const bool query_role = args.size() == 8;
  g_dir = std::filesystem::path(model).parent_path();

  // Must be counted before this start's own "argv" line is logged, or the first start would be
  // number 2.
  const int start = previous_starts() + 1;
  std::string argv_line = "argv";
  for (const std::string& arg : args) argv_line += " " + arg;
  log_line(argv_line);
  log_line("pid " + std::to_string(::getpid()));
  const std::vector<Rule> rules = read_scenario();
  const std::string device = device_arg == "cpu" ? "cpu" : "gpu";

  json info = {{"ready", true},
               {"model", "google/embeddinggemma-2"},
               {"dimensions", 768},
               {"device", device},
               {"threads", std::stoull(threads)},
               {"runtime", "b11461-no-logits-v1"},
               {"media_supported", true},
               {"code_query_supported", true},
               {"role", query_role ? "query" : "index"},
               {"context_tokens", 512}};
  // Only "merge" goes on to serve requests. "exit" and "no-newline" end the process, the latter
  // leaving an unfinished line; the other actions write at most one line and then hang.
  if (const Rule* rule = find_rule(rules, "start", start, device_arg)) {
    const std::string& a = rule->action;
    if (a == "exit") return 0;
    if (a == "hang") hang();
    if (a == "not-json") write_out("worker starting up\n");
    if (a == "no-newline") {
      write_out("{\"ready\":true");
      return 0;
    }
    if (a == "long-line") write_out(long_line(rule->argument));
    if (a == "raw") write_out(rule->argument + "\n");
    if (a == "merge") info.update(json::parse(rule->argument));
    if (a != "merge") hang();  // the client decides what follows
  }
  write_out(info.dump() + "\n");

  int request_number = 0;
  std::map<std::string, std::string> cached;
  for (std::string line; std::getline(std::cin, line);) {
    ++request_number;
    if (g_log_requests) log_line("request " + line);
    // In cache mode the key is the op alone, so a second query gets the first one's vector
    // whatever its text. This path goes around the canonical check and the request rules.
    if (g_cache_answers) {
      const auto op = line.find("\"op\":\"");
      const std::string key = op == std::string::npos ? "" : line.substr(op, line.find('"', op + 6) - op);
      if (auto hit = cached.find(key); hit != cached.end()) {
        write_out(hit->second);
        continue;
      }
      json request = json::parse(line);
      std::string error;
      const std::string answer = answer_for(request, device, error).dump() + "\n";
      cached.emplace(key, answer);
      write_out(answer);
      continue;
    }
    json request;
    std::string error;
    try {
      request = json::parse(line);
      // The parsed object keeps its keys sorted and dump writes no spaces, so a line with other
      // key order or spacing does not come back the same.
      if (request.dump() != line) error = "request is not canonical";
    } catch (const std::exception&) {
      error = "request is not JSON";
    }
    json answer;
    if (error.empty()) {
      try {
        answer = answer_for(request, device, error);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    // A refused request still used up its number, so later "request N" rules count every line
    // received.
    if (!error.empty()) {
      write_out(json({{"ok", false}, {"error", error}}).dump() + "\n");
      continue;
    }
    if (const Rule* rule = find_rule(rules, "request", request_number, device_arg)) {
      if (!apply_rule(*rule, answer)) continue;
    }
    write_out(answer.dump() + "\n");
  }
  return 0;
}
