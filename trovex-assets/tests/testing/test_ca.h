// A certificate authority made in-process for one test run, and a server
// certificate it signed, so that TLS is tested against loopback servers
// without a key or certificate on disk.
#pragma once

#include <string>
#include <vector>

namespace trovex::testing {

struct TestCertificates {
  std::string ca_pem;           // the authority's self-signed certificate
  std::string server_cert_pem;  // signed by the authority
  std::string server_key_pem;
};

// P-256 keys; the server certificate names 127.0.0.1, localhost and
// `extra_dns_names` (a name a proxy tunnels to the test server, say).
TestCertificates make_test_certificates(const std::vector<std::string>& extra_dns_names = {});

}  // namespace trovex::testing
