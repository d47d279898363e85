// Loopback stand-ins for the model hub and for a proxy, for tests and
// benchmarks: they listen on 127.0.0.1 only, on ports the system picks.
//
// LoopbackHub answers GET requests on a plain and a TLS port from a script
// kept per path and per attempt, and records every request it receives.
// ConnectProxy answers CONNECT requests: it refuses them, or tunnels every
// one to a fixed loopback port whatever host it names, and records them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "trovex-assets/tests/testing/test_ca.h"

namespace trovex::testing {

using Clock = std::chrono::steady_clock;

// Accepts connections on 127.0.0.1 and serves each on its own thread; stop()
// (or the destructor) wakes every blocked connection and joins the threads.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  void stop();
  bool stopping() const;
  // Blocks until stop() is called or `timeout` passes.
  void wait_for_stop(std::chrono::milliseconds timeout);

 private:
  void accept_loop();
  void finish(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Bytes that differ from position to position (a xorshift run from
// `seed`), so a shifted or repeated piece of a body changes its digest.
std::string varied_bytes(std::size_t size, unsigned seed);

// One scripted answer.
struct HubReply {
  int status = 200;
  std::string body = {};
  // The body is sent this many times over (large bodies without holding them).
  std::uint64_t repeat = 1;
  // No Content-Length: the body ends when the hub closes the connection.
  bool no_length = false;
  // A Content-Length other than the body's.
  std::optional<std::uint64_t> stated_length = {};
  std::vector<std::string> headers = {};  // extra header lines, "Location: ..."
  // Close the connection after this many body bytes.
  std::optional<std::uint64_t> break_after = {};
  // Send nothing more after this many body bytes (or before the head, with
  // stall_head) and hold the connection until the hub stops.
  std::optional<std::uint64_t> stall_after = {};
  bool stall_head = false;

  std::uint64_t body_size() const { return body.size() * repeat; }
};

struct HubRequest {
  bool tls = false;
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  Clock::time_point at;

  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHub {
 public:
  explicit LoopbackHub(const TestCertificates& certificates);
  ~LoopbackHub();

  // Request n (from 0) for `path` gets replies[min(n, size - 1)]; paths
  // without a script get 404.
  void script(const std::string& path, std::vector<HubReply> replies);

  std::string https_url() const;  // "https://127.0.0.1:{port}"
  std::string http_url() const;
  std::uint16_t tls_port() const { return tls_->port(); }
  std::vector<HubRequest> requests() const;
  std::vector<HubRequest> requests_for(const std::string& path) const;
  // Closes both ports and every open connection, stalled ones included.
  void stop();

 private:
  struct Tls;
  void serve(int fd, bool tls);
  HubReply next_reply(const std::string& path);

  std::unique_ptr<Tls> tls_context_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<HubReply>> script_;
  std::map<std::string, std::size_t> served_;
  std::vector<HubRequest> requests_;
  std::unique_ptr<LoopbackServer> plain_;
  std::unique_ptr<LoopbackServer> tls_;
};

struct ProxyConnect {
  std::string target;  // "host:port" as the client named it
  Clock::time_point at;
};

class ConnectProxy {
 public:
  // tunnel_port 0: every CONNECT is refused with 502; otherwise each is
  // tunnelled to 127.0.0.1:tunnel_port.
  explicit ConnectProxy(std::uint16_t tunnel_port = 0);
  ~ConnectProxy();

  std::string url() const;  // "http://127.0.0.1:{port}"
  std::vector<ProxyConnect> connects() const;

 private:
  void serve(int fd);

  std::uint16_t tunnel_port_;
  mutable std::mutex mutex_;
  std::vector<ProxyConnect> connects_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace trovex::testing
