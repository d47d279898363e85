#include "trovex-assets/tests/testing/loopback_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace trovex::testing {

namespace {

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("loopback socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays zero, which makes bind() pick a free port; getsockname() below reads the choice
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("loopback listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Returns -1 instead of throwing, because it runs on a handler thread, where an escaping exception
// would end the process. ConnectProxy::serve turns -1 into a 502.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part of the data, so the loop advances until nothing is left. An
// interrupted call is retried; any other failure gives false.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Reads a request head up to the blank line; nullopt when the peer closed.
template <class Read>
std::optional<std::string> read_head(Read&& read, std::string& buffer) {
  while (true) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes past the blank line stay in `buffer` for the caller. With "GET /a
      // HTTP/1.1\r\n\r\nGET", the blank line is found at 15, the head is 19 bytes long and "GET"
      // remains for the next call.
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      return head;
    }
    // Bounds a head that never ends. It is tested before each read, so the buffer can pass 65536
    // by at most one chunk.
    if (buffer.size() > 65536) return std::nullopt;
    char chunk[4096];
    const long n = read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up must not kill the test with SIGPIPE (TLS writes
  // go through write(2)).
  ::signal(SIGPIPE, SIG_IGN);
  // The socket must be listening and port_ set before the acceptor starts, so port() is valid once
  // the constructor returns.
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // Tested under the lock that also covers registration: a connection is either in open_fds_
    // when stop() walks the list, or is closed here. Without that, a late one could block its
    // handler and hang the join.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    // The handler must not close fd, since finish() does. Finished threads stay in threads_ until
    // stop() joins them.
    threads_.emplace_back([this, fd] {
      handler_(fd);
      finish(fd);
    });
  }
}

// Removing and closing under one lock keeps stop() from shutting down a descriptor number that has
// already been closed and reused.
void LoopbackServer::finish(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

bool LoopbackServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void LoopbackServer::wait_for_stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  stop_cv_.wait_for(lock, timeout, [this] { return stopping_; });
}

// Must not be called from a handler, which would then join itself. A second call returns at once,
// even if the first is still joining.
void LoopbackServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Shut down rather than closed: this wakes blocked reads and writes while the descriptor stays
    // valid for its handler until finish() runs.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // Once the acceptor is joined no thread can be added, so the swap below collects them all. They
  // are joined without the lock because finish() needs it.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listen_fd_);
}

// ---------------------------------------------------------------------------

std::optional<std::string> HubRequest::header(std::string_view name) const {
  // Stored names are already lower-case, so lowering `name` makes the lookup case-insensitive. For
  // a repeated header the first value wins.
  for (const auto& [key, value] : headers)
    if (key == lower(std::string(name))) return value;
  return std::nullopt;
}

struct LoopbackHub::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

LoopbackHub::LoopbackHub(const TestCertificates& certificates) : tls_context_(std::make_unique<Tls>()) {
  tls_context_->ctx = SSL_CTX_new(TLS_server_method());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(certificates.server_cert_pem.data(), static_cast<int>(certificates.server_cert_pem.size())),
      &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(certificates.server_key_pem.data(), static_cast<int>(certificates.server_key_pem.size())),
      &BIO_free);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  // The context takes its own references, so both objects are freed below on success and failure
  // alike. The key is set after the certificate, which lets OpenSSL reject a pair that does not
  // match.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_context_->ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_context_->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test hub TLS setup");
  plain_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd, false); });
  tls_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd, true); });
}

LoopbackHub::~LoopbackHub() { stop(); }

void LoopbackHub::stop() {
  plain_->stop();
  tls_->stop();
}

// Replaces the list but keeps the path's served count: after two scripted answers, a new list of
// three starts at its third entry.
void LoopbackHub::script(const std::string& path, std::vector<HubReply> replies) {
  std::lock_guard lock(mutex_);
  script_[path] = std::move(replies);
}

std::string LoopbackHub::https_url() const { return "https://127.0.0.1:" + std::to_string(tls_->port()); }
std::string LoopbackHub::http_url() const { return "http://127.0.0.1:" + std::to_string(plain_->port()); }

std::vector<HubRequest> LoopbackHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HubRequest> LoopbackHub::requests_for(const std::string& path) const {
  std::vector<HubRequest> out;
  for (auto& request : requests())
    if (request.target == path) out.push_back(std::move(request));
  return out;
}

HubReply LoopbackHub::next_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = script_.find(path);
  // An empty list counts as no script, which also keeps size() - 1 below from wrapping around.
  // These 404s do not advance the served count.
  if (found == script_.end() || found->second.empty()) {
    HubReply missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }
  // With two replies, requests 0, 1 and 2 get entries 0, 1 and 1: the last one repeats.
  const std::size_t n = served_[path]++;
  return found->second[std::min(n, found->second.size() - 1)];
}

void LoopbackHub::serve(int fd, bool tls) {
  LoopbackServer& server = tls ? *tls_ : *plain_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  if (tls) {
    ssl.reset(SSL_new(tls_context_->ctx));
    SSL_set_fd(ssl.get(), fd);
    // A client that rejects the certificate ends up here, so its attempt leaves no entry in
    // requests().
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
  }
  auto read = [&](char* data, std::size_t size) -> long {
    if (ssl) return SSL_read(ssl.get(), data, static_cast<int>(size));
    return ::recv(fd, data, size, 0);
  };
  auto write = [&](const char* data, std::size_t size) -> bool {
    if (!ssl) return send_all(fd, data, size);
    while (size > 0) {
      const int n = SSL_write(ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };

  std::string buffer;
  // One connection can carry several requests, with early bytes kept in `buffer`. Request bodies
  // are not read, so whatever follows a head is parsed as the next one.
  while (auto head = read_head(read, buffer)) {
    HubRequest request;
    request.tls = tls;
    request.at = Clock::now();
    std::size_t line_end = head->find("\r\n");
    const std::string first = head->substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the target "/a". A line with fewer
    // than two spaces closes the connection unrecorded.
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = first.substr(sp2 + 1);
    for (std::size_t pos = line_end + 2; pos < head->size();) {
      const std::size_t end = head->find("\r\n", pos);
      if (end == pos) break;
      const std::string line = head->substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      pos = end + 2;
    }
    const std::string target = request.target;
    {
      // Recorded before any reply byte goes out, so a client that has its answer will already find
      // the request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const HubReply reply = next_reply(target);
    if (reply.stall_head) {
      server.wait_for_stop(std::chrono::hours(1));
      return;
    }

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    if (!reply.no_length)
      out += "Content-Length: " + std::to_string(reply.stated_length.value_or(reply.body_size())) + "\r\n";
    for (const auto& line : reply.headers) out += line + "\r\n";
    if (reply.no_length) out += "Connection: close\r\n";
    out += "\r\n";
    if (!write(out.data(), out.size())) return;

    // An unset limit counts as UINT64_MAX and the smaller one wins. A 1000-byte body with repeat 3
    // and break_after 1500 sends 1000, then 500, then stops.
    const std::uint64_t limit = std::min(reply.break_after.value_or(UINT64_MAX), reply.stall_after.value_or(UINT64_MAX));
    std::uint64_t sent = 0;
    for (std::uint64_t i = 0; i < reply.repeat && sent < limit && !reply.body.empty(); ++i) {
      const std::uint64_t n = std::min<std::uint64_t>(reply.body.size(), limit - sent);
      if (!write(reply.body.data(), n)) return;
      sent += n;
    }
    // A body shorter than stall_after does not stall. If both limits are equal, the stall wins
    // over the break.
    if (reply.stall_after && sent >= *reply.stall_after) {
      server.wait_for_stop(std::chrono::hours(1));
      return;
    }
    // A break is abrupt; a body without a length ends with a clean close.
    if (reply.break_after) return;
    // Over TLS, SSL_shutdown sends the close_notify that lets a client tell a complete body from a
    // truncated one.
    if (reply.no_length) {
      if (ssl) SSL_shutdown(ssl.get());
      return;
    }
  }
}

// ---------------------------------------------------------------------------

ConnectProxy::ConnectProxy(std::uint16_t tunnel_port) : tunnel_port_(tunnel_port) {
  server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

// Joins the handlers while mutex_ and connects_, which they use, still exist.
ConnectProxy::~ConnectProxy() { server_->stop(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<ProxyConnect> ConnectProxy::connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

void ConnectProxy::serve(int fd) {
  std::string buffer;
  auto read = [&](char* data, std::size_t size) -> long { return ::recv(fd, data, size, 0); };
  const auto head = read_head(read, buffer);
  if (!head || head->rfind("CONNECT ", 0) != 0) return;
  const auto target_end = head->find(' ', 8);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the tunnel is tried, so refused attempts appear too. For "CONNECT hub:443
    // HTTP/1.1" the target runs from 8 to 15, giving "hub:443".
    connects_.push_back({head->substr(8, target_end - 8), Clock::now()});
  }
  const int upstream = tunnel_port_ == 0 ? -1 : connect_loopback(tunnel_port_);
  if (upstream < 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, refusal.data(), refusal.size());
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Bytes the client sent right behind its CONNECT head are already in `buffer`; poll() would not
  // report them again, so they go upstream first.
  if (send_all(fd, established.data(), established.size()) &&
      (buffer.empty() || send_all(upstream, buffer.data(), buffer.size()))) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    char chunk[65536];
    while (!server_->stopping()) {
      // The 200 ms timeout makes an idle tunnel recheck stopping().
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        // `1 - i` is the opposite side. End of stream or an error on either side ends both
        // directions.
        done = n <= 0 || !send_all(fds[1 - i].fd, chunk, static_cast<std::size_t>(n));
      }
      if (done) break;
    }
  }
  ::close(upstream);
}

std::string varied_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The + 1 starts seed 0 at 1, since xorshift never leaves 0. That seed's first state is 270369
  // (0x42021), so its first byte is 0x21. Equal seeds give equal bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace trovex::testing
