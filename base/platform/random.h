// Bytes from the operating system's random source, for names and identifiers
// that must not repeat or be guessed (not for keys kept long).
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace trovex::platform {

// Fills `out` from getrandom(2), waiting for the pool at boot if need be; an
// I/O error when the source fails.
Status fill_random(std::span<std::byte> out);

}  // namespace trovex::platform
