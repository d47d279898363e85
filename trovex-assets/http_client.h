// The blocking HTTPS client of the model download, on libcurl (OpenSSL):
// HTTP/1.1 only, the body taken byte for byte (no content coding asked for
// or undone), redirects followed over https only, server certificates checked
// against one fixed set of roots (the built-in Mozilla set unless a caller
// gives its own) and never against a store of the machine, proxies resolved
// here from the environment and handed to libcurl explicitly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trovex::assets {

// Bytes handed to a receiver at most at once; also the read size of the
// cached-file check, so that both sides stream through one 64 KiB buffer.
inline constexpr std::size_t kStreamPieceBytes = 65536;

// Looks up one environment variable; nullopt when it is unset.
using EnvironmentGetter = std::function<std::optional<std::string>(std::string_view name)>;
EnvironmentGetter process_environment();

// The proxy every request of the client goes through ("" for none) and the
// hosts that bypass it ("" for none). All requests are https, so the proxy is
// the first non-empty one of https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY,
// http_proxy, HTTP_PROXY; the bypass list is no_proxy or NO_PROXY.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice resolve_proxy(const EnvironmentGetter& environment);

struct HttpSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // Longest wait for the response, and for each further piece of the body.
  std::chrono::milliseconds wait_timeout = std::chrono::seconds(900);
  long max_redirects = 10;
  std::string user_agent = "Trovex/0.1.0";
  // PEM text of the trusted roots; empty means the built-in Mozilla set.
  std::string root_certificates_pem;
  // Where proxy variables are read; empty means the process environment.
  EnvironmentGetter environment;
};

// Receives one accepted response: `begin` once (a status below 400 was
// answered; the length when the response states one), then the body in pieces
// of at most kStreamPieceBytes. An error from either ends the transfer.
class ResponseReceiver {
 public:
  virtual ~ResponseReceiver() = default;
  virtual Status begin(std::optional<std::uint64_t> content_length) = 0;
  virtual Status piece(std::string_view bytes) = 0;
};

// Where a GET failed: before a response was accepted (connection, TLS,
// proxy, redirects, a status of 400 and above), while its body was read
// (including a stall past the wait limit), or in the receiver, whose error is
// passed on as it is.
enum class GetStage { kRequest, kBody, kReceiver };
struct GetFailure {
  GetStage stage;
  Error error;
};

class HttpClient {
 public:
  static Result<HttpClient> create(HttpSettings settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET with no body and no headers of our own. The connection may be
  // kept for the next call.
  std::expected<void, GetFailure> get(const std::string& url, ResponseReceiver& receiver);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trovex::assets
