/*
 * Hands out one entry per call of next(), keeping the position between calls in a stack of fully
 * read folder listings. A directory that is returned is also remembered in pending_, and only the
 * following call lists it and pushes its frame. That gap is what lets a caller cancel the descent
 * with skip_current_dir(). Entries that disappear during the walk are passed over, while other
 * failures to open or list a folder are returned as errors.
 */
#include "trovex-core/reconcile/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/text.h"

namespace trovex {

namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  if (S_ISREG(mode)) return EntryType::kRegular;
  return EntryType::kOther;
}

// Some file systems do not report a type in the listing; nullopt then leaves the caller without a
// fallback if lstat fails too.
std::optional<EntryType> type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kSymlink;
    case DT_REG: return EntryType::kRegular;
    case DT_UNKNOWN: return std::nullopt;
    default: return EntryType::kOther;
  }
}

// An entry removed (or its folder replaced) since its folder was listed: the
// walk goes on as if it had not been listed.
bool vanished(int errno_value) { return errno_value == ENOENT || errno_value == ENOTDIR; }

Error walk_error(int errno_value, std::string_view path) {
  return Error::io(errno_value).context(fmt::format("IO error for operation on {}", lossy_utf8(path)));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

DirectoryWalk::DirectoryWalk(std::filesystem::path scope) : scope_(std::move(scope)) {}

Result<void> DirectoryWalk::descend(const WalkEntry& directory) {
  // O_NOFOLLOW matters because the folder may have been swapped for a link since its lstat.
  const int fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && vanished(errno)) return {};
  if (fd < 0) return std::unexpected(walk_error(errno, directory.path));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    // errno is saved first since close may overwrite it. After a failed fdopendir the descriptor
    // is still ours to close; after a successful one closedir does that.
    const int error = errno;
    ::close(fd);
    return std::unexpected(walk_error(error, directory.path));
  }
  Frame frame{directory.path, directory.depth + 1, {}, 0};
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared each time to tell
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(walk_error(errno, directory.path));
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    frame.children.push_back(Child{name, entry->d_type});
  }
  dir.reset();
  stack_.push_back(std::move(frame));
  return {};
}

Result<std::optional<WalkEntry>> DirectoryWalk::next() {
  if (!started_) {
    started_ = true;
    // The offset is the path length less the file name: "/data/docs" gives 10 - 4 = 6.
    WalkEntry entry{scope_.native(), scope_.native().size() - scope_.filename().native().size(), 0};
    if (::lstat(entry.path.c_str(), &entry.st) != 0) return std::unexpected(walk_error(errno, entry.path));
    entry.type = type_of_mode(entry.st.st_mode);
    if (entry.type == EntryType::kDirectory) pending_ = entry;
    return entry;
  }
  if (pending_) {
    // pending_ is cleared before the descent, so after a failed listing the next call goes on with
    // the remaining siblings instead of trying the same folder again.
    WalkEntry directory = std::move(*pending_);
    pending_.reset();
    TROVEX_TRY(descend(directory));
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.next == frame.children.size()) {
      stack_.pop_back();
      continue;
    }
    // The index advances before lstat, so an entry that vanished or failed is not visited twice.
    Child& child = frame.children[frame.next++];
    WalkEntry entry;
    entry.path.reserve(frame.path.size() + 1 + child.name.size());
    entry.path = frame.path;
    // A scope of "/" already ends in a slash, so its children become "/etc", not "//etc".
    if (entry.path.empty() || entry.path.back() != '/') entry.path += '/';
    entry.name_offset = entry.path.size();
    entry.path += child.name;
    entry.depth = frame.depth;
    // The metadata is taken when the entry is handed out, not when its folder
    // was listed: a file is read right after this, and a sibling subtree
    // walked in between may take minutes, during which the file may change.
    if (::lstat(entry.path.c_str(), &entry.st) == 0) {
      entry.type = type_of_mode(entry.st.st_mode);
    } else if (vanished(errno)) {
      continue;
    } else {
      entry.stat_errno = errno;
      const auto type = type_of_dirent(child.d_type);
      if (!type) return std::unexpected(walk_error(entry.stat_errno, entry.path));
      entry.type = *type;
    }
    // Swapping with an empty string releases the name's memory at once; clear() would keep the
    // capacity until the whole frame is popped.
    std::string{}.swap(child.name);
    if (entry.type == EntryType::kDirectory) pending_ = entry;
    return entry;
  }
  return std::nullopt;
}

}  // namespace trovex
