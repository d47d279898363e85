// A temporary directory for the media tests, removed with its content.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace trovex::media::testing {

// Creates a uniquely named directory on construction and deletes it with its content on
// destruction; copying is disabled because two owners would remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trovex-media-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp has put the real name in place of the X's; canonical also resolves symlinks in the
    // temporary path.
    root_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    // This overload reports errors here instead of throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view name) const { return root_ / name; }
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const auto target = path(name);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace trovex::media::testing
