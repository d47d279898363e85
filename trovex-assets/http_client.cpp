#include "trovex-assets/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "third_party/mozilla-roots/mozilla_roots.h"

namespace trovex::assets {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl and the TLS, Kerberos and LDAP libraries it pulls in took every
// trovex process about 9 ms to load and relocate, more than a whole search;
// only downloads need it, so it is opened by the first client. The one
// libssl function used here comes from the libssl that libcurl loads.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::SSL_CTX_set_cert_store) set_cert_store = nullptr;
};
CurlFunctions libcurl;  // filled once by load_curl, before any client exists

constexpr const char* kCurlLibrary = "libcurl.so.4";

template <class F>
bool resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

Status load_curl() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      failure = fmt::format("cannot load {}: {}", kCurlLibrary, reason != nullptr ? reason : "unknown error");
      return;
    }
    CurlFunctions found;
    if (!(resolve(library, "curl_global_init", found.global_init) && resolve(library, "curl_easy_init", found.easy_init) &&
          resolve(library, "curl_easy_setopt", found.easy_setopt) &&
          resolve(library, "curl_easy_perform", found.easy_perform) &&
          resolve(library, "curl_easy_getinfo", found.easy_getinfo) &&
          resolve(library, "curl_easy_cleanup", found.easy_cleanup) &&
          resolve(library, "curl_easy_strerror", found.easy_strerror) &&
          resolve(library, "SSL_CTX_set_cert_store", found.set_cert_store))) {
      failure = fmt::format("cannot load {}: a function is missing", kCurlLibrary);
      return;
    }
    libcurl = found;  // the library stays loaded for the process
  });
  if (failure) return fail(Error(*failure).context("cannot initialise the HTTP client"));
  return {};
}

std::optional<std::string> non_empty(const EnvironmentGetter& environment, std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Result<std::vector<X509Ptr>> parse_roots(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail("cannot read root certificates");
  std::vector<X509Ptr> roots;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) roots.emplace_back(cert);
  // The end of the text leaves a "no start line" entry in the thread's
  // OpenSSL error queue; libcurl would later report it as its own.
  ERR_clear_error();
  if (roots.empty()) return fail("no root certificates to trust");
  return roots;
}

}  // namespace

EnvironmentGetter process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxyChoice resolve_proxy(const EnvironmentGetter& environment) {
  ProxyChoice choice;
  for (std::string_view name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
    if (auto value = non_empty(environment, name)) {
      choice.proxy = std::move(*value);
      break;
    }
  }
  for (std::string_view name : {"no_proxy", "NO_PROXY"}) {
    if (auto value = non_empty(environment, name)) {
      choice.no_proxy = std::move(*value);
      break;
    }
  }
  return choice;
}

struct HttpClient::State {
  HttpSettings settings;
  std::vector<X509Ptr> roots;
  ProxyChoice proxy;
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // One transfer's progress, reset by get().
  ResponseReceiver* receiver = nullptr;
  bool accepted = false;
  bool head_has_location = false;  // in the head being received
  std::optional<GetFailure> failure;  // ours: a status, a receiver error, a stall
  std::exception_ptr exception;       // thrown inside a callback, rethrown after it
  Clock::time_point last_activity;
  curl_off_t last_received = 0;

  ~State() {
    if (curl != nullptr) libcurl.easy_cleanup(curl);
  }

  // The final response's head has arrived: refuse an error status, then
  // hand the stated length to the receiver.
  bool accept() {
    accepted = true;
    long status = 0;
    libcurl.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
      const char* url = nullptr;
      libcurl.easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
      failure = GetFailure{GetStage::kRequest,
                           Error(fmt::format("HTTP status {} for {}", status, url != nullptr ? url : ""))};
      return false;
    }
    curl_off_t length = -1;
    libcurl.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> stated;
    if (length >= 0) stated = static_cast<std::uint64_t>(length);
    if (Status begun = receiver->begin(stated); !begun) {
      failure = GetFailure{GetStage::kReceiver, std::move(begun).error()};
      return false;
    }
    return true;
  }

  static CURLcode install_roots(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<State*>(user);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (const X509Ptr& root : self->roots) {
      if (X509_STORE_add_cert(store, root.get()) != 1) {
        X509_STORE_free(store);
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    // Replaces (and frees) whatever store the context had, so that only
    // these roots are ever trusted.
    libcurl.set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto* self = static_cast<State*>(user);
    try {
      self->last_activity = Clock::now();
      if (!self->accepted && !self->accept()) return CURL_WRITEFUNC_ERROR;
      if (size == 0) return 0;
      if (Status taken = self->receiver->piece(std::string_view(data, size)); !taken) {
        self->failure = GetFailure{GetStage::kReceiver, std::move(taken).error()};
        return CURL_WRITEFUNC_ERROR;
      }
      return size;
    } catch (...) {
      self->exception = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  // A head is judged as soon as its blank line arrives, so that a status or
  // a stated length is refused even when no body byte follows. Interim
  // answers and redirects that libcurl follows (or refuses) are not final.
  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
    auto* self = static_cast<State*>(user);
    self->last_activity = Clock::now();
    if (self->accepted) return size;
    const std::string_view line(data, size);
    try {
      if (line.starts_with("HTTP/")) {
        self->head_has_location = false;
      } else if (line.size() >= 9 && ascii_iequals(line.substr(0, 9), "location:")) {
        self->head_has_location = true;
      } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        libcurl.easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool interim = status < 200;
        const bool redirected = status >= 300 && status <= 399 && self->head_has_location;
        if (!interim && !redirected && !self->accept()) return 0;
      }
    } catch (...) {
      self->exception = std::current_exception();
      return 0;
    }
    return size;
  }

  // The wait limit: libcurl calls this at least about once a second; a
  // transfer with no new byte for longer than the limit is ended.
  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* self = static_cast<State*>(user);
    const Clock::time_point now = Clock::now();
    if (received != self->last_received) {
      self->last_received = received;
      self->last_activity = now;
      return 0;
    }
    if (now - self->last_activity <= self->settings.wait_timeout) return 0;
    try {
      const auto limit = self->settings.wait_timeout.count();
      self->failure = GetFailure{self->accepted ? GetStage::kBody : GetStage::kRequest,
                                 Error(limit % 1000 == 0
                                           ? fmt::format("no data from the server for {} s", limit / 1000)
                                           : fmt::format("no data from the server for {} ms", limit))};
    } catch (...) {
      self->exception = std::current_exception();
    }
    return 1;
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  TROVEX_TRY(load_curl());
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = libcurl.global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK)
    return failf("cannot initialise the HTTP client: {}", libcurl.easy_strerror(global_result));

  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  const std::string_view pem = state->settings.root_certificates_pem.empty()
                                   ? mozilla_root_certificates_pem()
                                   : std::string_view(state->settings.root_certificates_pem);
  state->roots = TROVEX_TRY(parse_roots(pem));
  state->proxy = resolve_proxy(state->settings.environment ? state->settings.environment : process_environment());

  state->curl = libcurl.easy_init();
  if (state->curl == nullptr) return fail("cannot initialise the HTTP client");
  CURL* c = state->curl;
  State* s = state.get();
  const HttpSettings& set = s->settings;
  bool ok = true;
  auto opt = [&](CURLoption option, auto value) { ok = ok && libcurl.easy_setopt(c, option, value) == CURLE_OK; };
  opt(CURLOPT_ERRORBUFFER, s->error_buffer);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, set.max_redirects);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  opt(CURLOPT_USERAGENT, set.user_agent.c_str());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(set.connect_timeout.count()));
  opt(CURLOPT_BUFFERSIZE, static_cast<long>(kStreamPieceBytes));
  // Certificates: peer and host checked, the trusted set installed into each
  // TLS context by install_roots; no bundle or directory of the machine.
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  opt(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  opt(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  opt(CURLOPT_SSL_CTX_FUNCTION, &State::install_roots);
  opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(s));
  // An explicit proxy, "" included, keeps libcurl from reading the
  // environment itself.
  opt(CURLOPT_PROXY, s->proxy.proxy.c_str());
  opt(CURLOPT_NOPROXY, s->proxy.no_proxy.c_str());
  opt(CURLOPT_WRITEFUNCTION, &State::on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(s));
  // A proxy's answer to CONNECT is no head of the response.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, &State::on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(s));
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &State::on_progress);
  opt(CURLOPT_XFERINFODATA, static_cast<void*>(s));
  if (!ok) return fail("cannot configure the HTTP client");
  return HttpClient(std::move(state));
}

std::expected<void, GetFailure> HttpClient::get(const std::string& url, ResponseReceiver& receiver) {
  State& s = *state_;
  s.receiver = &receiver;
  s.accepted = false;
  s.head_has_location = false;
  s.failure.reset();
  s.exception = nullptr;
  s.last_activity = Clock::now();
  s.last_received = 0;
  s.error_buffer[0] = '\0';
  libcurl.easy_setopt(s.curl, CURLOPT_HTTPGET, 1L);
  if (libcurl.easy_setopt(s.curl, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return std::unexpected(GetFailure{GetStage::kRequest, Error("cannot set the request URL")});

  const CURLcode rc = libcurl.easy_perform(s.curl);
  s.receiver = nullptr;
  if (s.exception) std::rethrow_exception(std::exchange(s.exception, nullptr));
  // A body-less response is accepted once the transfer has ended.
  if (rc == CURLE_OK && !s.accepted) {
    s.receiver = &receiver;
    s.accept();
    s.receiver = nullptr;
  }
  if (s.failure) return std::unexpected(std::move(*s.failure));
  if (rc == CURLE_OK) return {};
  std::string message = s.error_buffer[0] != '\0' ? std::string(s.error_buffer) : libcurl.easy_strerror(rc);
  return std::unexpected(GetFailure{s.accepted ? GetStage::kBody : GetStage::kRequest, Error(std::move(message))});
}

}  // namespace trovex::assets
