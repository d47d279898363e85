// The Mozilla root certificate set built into the program (see README.md).
#pragma once

#include <string_view>

namespace trovex {

// PEM text: one "-----BEGIN CERTIFICATE-----" block per root.
std::string_view mozilla_root_certificates_pem();

}  // namespace trovex
