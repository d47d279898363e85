// What the embedding runtime is started with beyond its arguments: the model
// pins its file checks use and the deadlines of its waits. The defaults are
// the built-in pins and the fixed times; the public entry points always pass
// the defaults, tests pass pins of generated files and short deadlines.
#pragma once

#include <chrono>

#include "trovex-assets/pins/model_pins.h"

namespace trovex {

struct EmbeddingRuntimeOptions {
  static constexpr std::chrono::seconds kHandshakeTimeout{120};
  static constexpr std::chrono::seconds kRequestTimeout{180};

  ModelPins pins = builtin_model_pins();
  // From the worker's start to its first output line (it loads the model).
  std::chrono::nanoseconds handshake_timeout = kHandshakeTimeout;
  // One request written and its answer read, as one deadline.
  std::chrono::nanoseconds request_timeout = kRequestTimeout;
};

}  // namespace trovex
