// Short-lived opaque handles for search hits that name an indexed passage:
// random version 4 UUIDs kept in memory, at most 256, the oldest evicted
// first. A handle stands for what was indexed when it was issued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-core/reconcile/lookups.h"

namespace trovex::mcp {

struct SourceHandleEntry {
  std::string path;
  std::string kind;  // "page", "line" or "paragraph"
  std::uint32_t number = 0;
  FileIdentity identity;  // recorded in the index at issue time
};

class SourceHandleRegistry {
 public:
  static constexpr std::size_t kMaxHandles = 256;

  // Makes room for one more handle: drops the oldest when the registry is
  // full.
  void evict_oldest_if_full();
  // Adds the entry as the newest handle (replacing an entry of that text).
  void insert(std::string handle, SourceHandleEntry entry);
  const SourceHandleEntry* find(std::string_view handle) const;
  std::size_t size() const { return issued_.size(); }

 private:
  std::map<std::string, SourceHandleEntry, std::less<>> entries_;
  std::deque<std::string> issued_;  // issue order, oldest first
};

// A random version 4 UUID (RFC 4122 variant) from the operating system's
// random source, lower case 8-4-4-4-12.
Result<std::string> new_source_handle();

}  // namespace trovex::mcp
