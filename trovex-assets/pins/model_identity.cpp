/*
 * Builds two colon-separated model identities in which only the revision comes from the pins, and
 * checks lower-case hexadecimal text.
 */
#include <string>

#include "trovex-assets/pins/model_pins.h"

namespace trovex {

std::string embedder_identity(const ModelPins& pins) {
  return std::string(kModelId) + ":" + pins.revision +
         ":q8_0:llama-b11461-no-logits-v1:mean:l2:query512:doc2048:windows-overlap128:prompts-v1";
}

std::string media_model_identity(const ModelPins& pins) {
  return std::string(kModelId) + ":" + pins.revision +
         ":q8_0:llama-b11461-no-logits-v1:mtmd:mean:l2:rgb-catmullrom48-exif-largejpeg-scaled-v2:pcm16k30s-v1";
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    // Upper case is refused, so a value has just one accepted spelling and can be compared as
    // plain text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace trovex
