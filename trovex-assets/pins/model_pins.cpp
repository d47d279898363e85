// The built-in model pins of the released program.
//
// PLACEHOLDERS: the revision, sizes and digests below are stand-ins of the
// right form. The published files' values could not be taken from the model
// hub when this was written; until they are filled in, no real model file
// passes the pinned check (the sizes alone already differ). Replace all five
// values together and clear `placeholder`.
#include "trovex-assets/pins/model_pins.h"

namespace trovex {

namespace {

constexpr std::string_view kPlaceholderRevision = "0000000000000000000000000000000000000000";
constexpr std::uint64_t kPlaceholderTextModelBytes = 1;
constexpr std::string_view kPlaceholderTextModelSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::uint64_t kPlaceholderProjectorBytes = 1;
constexpr std::string_view kPlaceholderProjectorSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace

const ModelPins& builtin_model_pins() {
  static const ModelPins pins{
      .revision = std::string(kPlaceholderRevision),
      .text_model = {std::string(kTextModelFileName), kPlaceholderTextModelBytes,
                     std::string(kPlaceholderTextModelSha256)},
      .projector = {std::string(kProjectorFileName), kPlaceholderProjectorBytes,
                    std::string(kPlaceholderProjectorSha256)},
      .placeholder = true,
  };
  return pins;
}

}  // namespace trovex
