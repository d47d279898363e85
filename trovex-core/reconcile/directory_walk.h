// A depth-first walk of one folder tree in the order the file system lists
// each folder, without following symbolic links. It is iterative and holds at
// most one directory open: a folder's entries are read, the folder is closed,
// and only then does the walk descend, so neither the depth of the tree nor its
// width can exhaust the stack or the descriptor table.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trovex {

enum class EntryType { kDirectory, kSymlink, kRegular, kOther };

struct WalkEntry {
  std::string path;         // operating-system bytes
  std::size_t name_offset;  // where the file name starts in `path`
  std::size_t depth;        // 0 for the walked scope itself
  EntryType type = EntryType::kOther;
  int stat_errno = 0;       // non-zero when the entry's own metadata failed
  struct stat st {};        // lstat(2) of the entry, taken as it is handed out

  std::string_view name() const { return std::string_view(path).substr(name_offset); }
};

class DirectoryWalk {
 public:
  explicit DirectoryWalk(std::filesystem::path scope);

  // The next entry, a walk error (a folder that cannot be listed, an entry
  // whose type cannot be told), or nullopt at the end.
  Result<std::optional<WalkEntry>> next();

  // Do not descend into the directory that next() returned last.
  void skip_current_dir() { pending_.reset(); }

 private:
  struct Child {
    std::string name;
    unsigned char d_type;
  };
  struct Frame {
    std::string path;
    std::size_t depth;
    std::vector<Child> children;
    std::size_t next = 0;
  };

  Result<void> descend(const WalkEntry& directory);

  std::filesystem::path scope_;
  bool started_ = false;
  std::optional<WalkEntry> pending_;  // a directory to descend into next
  std::vector<Frame> stack_;
};

}  // namespace trovex
