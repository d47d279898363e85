// The download client against the loopback hub and proxy: what a request
// looks like on the wire, which certificates are trusted, which redirects
// are followed, and which proxy is used.
#include "trovex-assets/http_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "trovex-assets/tests/testing/loopback_hub.h"

namespace trovex::assets {
namespace {

using testing::ConnectProxy;
using testing::HubReply;
using testing::LoopbackHub;

// Keeps what it receives.
struct Collect : ResponseReceiver {
  // Empty when the server states no length, which is different from a stated length of 0.
  std::optional<std::uint64_t> length;
  // Counts calls to begin, so a test can tell a response that was never accepted (0) from one
  // announced exactly once.
  int begun = 0;
  std::string body;
  std::size_t largest_piece = 0;
  Status begin(std::optional<std::uint64_t> content_length) override {
    ++begun;
    length = content_length;
    // An empty Status means success, so the transfer goes on. This receiver never stops one by
    // itself.
    return {};
  }
  Status piece(std::string_view bytes) override {
    body.append(bytes);
    largest_piece = std::max(largest_piece, bytes.size());
    return {};
  }
};

// The map is moved into the returned lambda, so the getter owns its variables and may outlive the
// caller's map. A missing name gives nullopt while a name set to "" gives an empty string. The
// proxy cases below depend on that difference.
EnvironmentGetter environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// GoogleTest builds a new fixture for each test, so every test has its own authority and its own
// hub, with no scripted replies or recorded requests left over from another.
class HttpClientTest : public ::testing::Test {
 protected:
  // Without arguments the client trusts the test authority and sees an environment with no
  // variables, so a proxy set on the machine can't affect a test. An empty roots string selects
  // the test authority.
  HttpClient client(std::map<std::string, std::string> environment = {}, std::string roots = "") {
    HttpSettings settings;
    settings.root_certificates_pem = roots.empty() ? certificates_.ca_pem : roots;
    settings.environment = environment_of(std::move(environment));
    auto made = HttpClient::create(std::move(settings));
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return std::move(*made);
  }

  // Must stay declared before hub_: members are initialised in declaration order, and the hub is
  // built from these certificates.
  testing::TestCertificates certificates_ = testing::make_test_certificates();
  LoopbackHub hub_{certificates_};
};

TEST_F(HttpClientTest, RequestIsAPlainHttp11GetAndTheBodyArrivesAsSent) {
  // The body below is built with an explicit length of 20 because its fourth byte is NUL. Built
  // from the bare literal, the string would end after three bytes.
  HubReply reply;
  // Bytes that look compressed and say so: they must not be decoded.
  reply.body = std::string("\x1f\x8b\x08\x00 not really gzip ", 20);
  // Repetition makes the body long enough to arrive in more than one piece, which gives the size
  // limit checked below something to limit.
  reply.repeat = 10000;
  reply.headers = {"Content-Encoding: gzip"};
  hub_.script("/repo/resolve/rev/model.gguf", {reply});

  HttpClient http = client();
  Collect got;
  auto result = http.get(hub_.https_url() + "/repo/resolve/rev/model.gguf", got);
  ASSERT_TRUE(result.has_value()) << result.error().error.to_string();
  EXPECT_EQ(got.begun, 1);
  // Comparing the optional with a number also fails if no length was given at all, so this proves
  // the stated length reached the receiver.
  EXPECT_EQ(got.length, reply.body_size());
  ASSERT_EQ(got.body.size(), reply.body_size());
  EXPECT_EQ(got.body.substr(0, 20), reply.body);
  // A receiver may count on no piece being longer than kStreamPieceBytes, however the network
  // delivers the data.
  EXPECT_LE(got.largest_piece, kStreamPieceBytes);

  const auto requests = hub_.requests();
  // Stops the test here if the count is wrong, as requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_TRUE(request.tls);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.header("user-agent"), "Trovex/0.1.0");
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(hub_.tls_port()));
  // Each of these would change what the server may send, or would tell it more than the request
  // needs. Without accept-encoding, for example, the client never offers to take compressed data.
  for (const char* absent : {"accept-encoding", "content-length", "transfer-encoding", "range", "authorization",
                             "proxy-authorization", "cookie", "te", "upgrade"})
    EXPECT_FALSE(request.header(absent)) << absent;
}

TEST_F(HttpClientTest, OnlyTheGivenRootsAreTrusted) {
  // The path has a good reply, so a refusal below can only come from the certificate checks and
  // not from the hub's answer.
  hub_.script("/f", {HubReply{.body = "x"}});
  // The built-in Mozilla set does not know the test authority, and neither
  // OpenSSL's variables nor the machine's store change that.
  const std::string ca_file = ::testing::TempDir() + "/trovex-test-ca.pem";
  std::ofstream(ca_file) << certificates_.ca_pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", ::testing::TempDir().c_str(), 1);
  // The root certificates are left at their default, which is what selects the built-in set.
  HttpSettings settings;
  settings.environment = environment_of({});
  auto builtin = HttpClient::create(std::move(settings));
  ASSERT_TRUE(builtin.has_value());
  Collect got;
  auto refused = builtin->get(hub_.https_url() + "/f", got);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // Checked only after the variables are unset: a failing ASSERT leaves the test at once, and they
  // would otherwise stay set for later tests in this process.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, GetStage::kRequest);
  EXPECT_EQ(refused.error().error.message(), "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(got.begun, 0);

  // A certificate for another name is refused even from the trusted authority.
  HttpClient http = client();
  // The client trusts the test authority here, so the refusal must come from comparing the host in
  // the URL with the names in the certificate.
  auto wrong_name = http.get("https://127.0.0.2:" + std::to_string(hub_.tls_port()) + "/f", got);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().stage, GetStage::kRequest);
  EXPECT_NE(wrong_name.error().error.message().find("127.0.0.2"), std::string::npos)
      << wrong_name.error().error.message();
  // Both attempts failed in the TLS handshake, which comes before any HTTP request, so the hub has
  // recorded none.
  EXPECT_TRUE(hub_.requests().empty());

  // Text without a certificate is no root set.
  HttpSettings empty;
  empty.root_certificates_pem = "not a certificate";
  EXPECT_EQ(HttpClient::create(std::move(empty)).error().message(), "no root certificates to trust");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOverHttpsOnly) {
  // The redirect has a body of its own, "moved". It must not be mixed into what the receiver gets.
  hub_.script("/start", {HubReply{.status = 302, .body = "moved", .headers = {"Location: /final"}}});
  hub_.script("/final", {HubReply{.body = "payload"}});
  hub_.script("/to-plain", {HubReply{.status = 301, .headers = {"Location: " + hub_.http_url() + "/final"}}});
  hub_.script("/loop", {HubReply{.status = 307, .headers = {"Location: /loop"}}});
  HttpClient http = client();

  Collect followed;
  ASSERT_TRUE(http.get(hub_.https_url() + "/start", followed).has_value());
  EXPECT_EQ(followed.body, "payload");
  // Seven is the size of "payload": the length passed to begin belongs to the final response, not
  // to the five-byte body of the redirect.
  EXPECT_EQ(followed.length, 7u);

  Collect downgraded;
  auto plain = http.get(hub_.https_url() + "/to-plain", downgraded);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().stage, GetStage::kRequest);
  // The redirect response itself is never announced to the receiver, so a refused redirect leaves
  // it untouched.
  EXPECT_EQ(downgraded.begun, 0);

  Collect looped;
  auto loop = http.get(hub_.https_url() + "/loop", looped);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().stage, GetStage::kRequest);
  EXPECT_EQ(loop.error().error.message(), "Maximum (10) redirects followed");

  // A plain http URL is not requested at all.
  auto direct = http.get(hub_.http_url() + "/final", looped);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().stage, GetStage::kRequest);

  // The one request came by way of /start. Neither the downgrade nor the direct plain URL reached
  // /final, although the hub would have answered both.
  EXPECT_EQ(hub_.requests_for("/final").size(), 1u);
  for (const auto& request : hub_.requests()) EXPECT_TRUE(request.tls) << request.target;
  // The first request plus the ten redirects allowed after it make 11.
  EXPECT_EQ(hub_.requests_for("/loop").size(), 11u);
}

// A receiver's exception is carried past libcurl, ends the transfer and
// reaches the caller; the client stays usable.
TEST_F(HttpClientTest, ReceiverExceptionReachesTheCaller) {
  // Accepts the response head and then throws on the first piece, so the exception starts in the
  // middle of a transfer.
  struct Throwing : ResponseReceiver {
    int pieces = 0;
    Status begin(std::optional<std::uint64_t>) override { return {}; }
    Status piece(std::string_view) override {
      ++pieces;
      throw std::runtime_error("receiver gave up");
    }
  };
  // One MiB takes more than one piece, so the count of 1 below shows that the transfer ended with
  // the exception.
  hub_.script("/f", {HubReply{.body = std::string(1 << 20, 'x')}});
  HttpClient http = client();
  Throwing throwing;
  EXPECT_THROW((void)http.get(hub_.https_url() + "/f", throwing), std::runtime_error);
  EXPECT_EQ(throwing.pieces, 1);
  Collect after;
  // The same client and the same scripted reply are used again: the broken transfer must leave no
  // state that spoils the next one.
  ASSERT_TRUE(http.get(hub_.https_url() + "/f", after).has_value());
  EXPECT_EQ(after.body.size(), 1u << 20);
}

// The rows fix the precedence: an HTTPS proxy variable beats an ALL one, which beats an HTTP one,
// and the lower-case spelling wins over the upper-case one where both are set. The bypass list is
// chosen on its own, even when there is no proxy.
TEST(ResolveProxy, ChoosesOneProxyAndTheBypassList) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string proxy;
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{{"HTTPS_PROXY", "http://a:1"}}, "http://a:1", ""},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}}, "http://lower:1", ""},
      {{{"ALL_PROXY", "http://all:1"}, {"HTTP_PROXY", "http://h:1"}}, "http://all:1", ""},
      {{{"all_proxy", "socks5h://all:1"}, {"HTTPS_PROXY", "http://s:1"}}, "http://s:1", ""},
      // The upper-case HTTP_PROXY counts as well (libcurl alone ignores it).
      {{{"HTTP_PROXY", "http://h:1"}}, "http://h:1", ""},
      {{{"http_proxy", "http://h:2"}, {"HTTP_PROXY", "http://h:1"}}, "http://h:2", ""},
      // Empty values are unset.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://s:1"}, {"no_proxy", ""}, {"NO_PROXY", "hub"}},
       "http://s:1", "hub"},
      {{{"no_proxy", "a,.b"}, {"NO_PROXY", "c"}}, "", "a,.b"},
  };
  for (const auto& c : cases) {
    const ProxyChoice choice = resolve_proxy(environment_of(c.environment));
    EXPECT_EQ(choice.proxy, c.proxy) << c.proxy;
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << c.proxy;
  }
}

TEST_F(HttpClientTest, ProxiesComeFromTheGivenEnvironmentOnly) {
  hub_.script("/f", {HubReply{.body = "through"}});
  // Given the hub's port, the proxy opens tunnels to it. The one built without a port further down
  // refuses them.
  ConnectProxy proxy(hub_.tls_port());
  const std::string hub_address = "127.0.0.1:" + std::to_string(hub_.tls_port());

  // Each name is set alone, so each of the three variable kinds is shown to be enough for an https
  // URL.
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(name);
    HttpClient http = client({{name, proxy.url()}});
    Collect got;
    ASSERT_TRUE(http.get(hub_.https_url() + "/f", got).has_value());
    EXPECT_EQ(got.body, "through");
  }
  const auto connects = proxy.connects();
  // Each round makes a new client, so no tunnel is shared and three requests mean three CONNECTs.
  ASSERT_EQ(connects.size(), 3u);
  for (const auto& connect : connects) EXPECT_EQ(connect.target, hub_address);

  // A bypassed host is reached directly.
  HttpClient bypassing = client({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}});
  Collect direct;
  ASSERT_TRUE(bypassing.get(hub_.https_url() + "/f", direct).has_value());

  // The process environment is not read when the client is given its own.
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
  HttpClient unproxied = client();
  Collect plain;
  // Only the outcome is stored here, so that the variables are unset before any assertion can end
  // the test.
  const bool ok = unproxied.get(hub_.https_url() + "/f", plain).has_value();
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(ok);
  // Still three: neither the bypassed request nor the one with an empty environment went through
  // the proxy.
  EXPECT_EQ(proxy.connects().size(), 3u);
  // Three requests through the proxy, one bypassing it and one without any proxy make five.
  EXPECT_EQ(hub_.requests_for("/f").size(), 5u);

  // A proxy that refuses the tunnel fails the request.
  ConnectProxy refusing;
  HttpClient refused_client = client({{"HTTPS_PROXY", refusing.url()}});
  Collect none;
  auto refused = refused_client.get(hub_.https_url() + "/f", none);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, GetStage::kRequest);
  EXPECT_EQ(refused.error().error.message(), "CONNECT tunnel failed, response 502");
  // The client itself doesn't try again. Retrying belongs to the provisioning code.
  EXPECT_EQ(refusing.connects().size(), 1u);
}

}  // namespace
}  // namespace trovex::assets
