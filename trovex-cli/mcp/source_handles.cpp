/*
 * Issues random handles and maps them back to indexed passages, with a map for lookup and a queue
 * of the same texts for eviction order, which have to change together.
 */
#include "trovex-cli/mcp/source_handles.h"

#include <array>
#include <cstddef>
#include <span>

#include "base/platform/random.h"

namespace trovex::mcp {

void SourceHandleRegistry::evict_oldest_if_full() {
  // insert does not evict, so callers run this first: at 256 handles it drops to 255, and the
  // insert brings it back to 256.
  if (issued_.size() < kMaxHandles) return;
  entries_.erase(issued_.front());
  issued_.pop_front();
}

void SourceHandleRegistry::insert(std::string handle, SourceHandleEntry entry) {
  if (auto [it, added] = entries_.insert_or_assign(handle, std::move(entry)); !added) {
    // Otherwise the text would stand in the queue twice, and evicting its older place would erase
    // the renewed entry.
    std::erase(issued_, it->first);  // a repeated text is issued anew
  }
  issued_.push_back(std::move(handle));
}

const SourceHandleEntry* SourceHandleRegistry::find(std::string_view handle) const {
  auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<std::string> new_source_handle() {
  std::array<std::byte, 16> bytes;
  TROVEX_TRY_CTX(platform::fill_random(bytes), "Cannot issue source handles");
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes after 4, 6, 8 and 10 bytes plus 32 digits make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const auto b = std::to_integer<unsigned>(bytes[i]);
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

}  // namespace trovex::mcp
