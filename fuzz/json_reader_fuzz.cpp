// The strict JSON reader core. Beyond not crashing, an accepted text must
// hold no NUL byte, and a value's depth must stay within the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json_reader.h"

namespace {

constexpr std::size_t kMaxDepth = 16;

std::size_t depth_of(const trovex::json::StrictValue& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const trovex::json::StrictValue*, std::size_t>> open = {{&root, 0}};
  while (!open.empty()) {
    const auto [value, above] = open.back();
    open.pop_back();
    const bool container = value->is(trovex::json::StrictValue::Kind::kArray) ||
                           value->is(trovex::json::StrictValue::Kind::kObject);
    const std::size_t level = above + (container ? 1 : 0);
    if (level > deepest) deepest = level;
    for (const auto& element : value->elements) open.push_back({&element, level});
    for (const auto& member : value->members) open.push_back({&member.value, level});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = trovex::json::parse_strict(text, kMaxDepth);
  if (parsed && (text.find('\0') != std::string_view::npos || depth_of(*parsed) > kMaxDepth)) std::abort();
  return 0;
}
