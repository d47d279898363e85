#include "trovex-core/reconcile/directory_walk.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trovex-core/reconcile/tests/test_tree.h"

namespace trovex {
namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(DirectoryWalk, DepthFirstWithoutHoldingDirectoriesOpen) {
  testing::TempTree tree;
  // A deep chain beside a wide folder.
  std::filesystem::path deep = tree.path("deep");
  for (int i = 0; i < 400; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  tree.write("deep/d/file.txt", "x");
  for (int i = 0; i < 50; ++i) tree.write("wide/f" + std::to_string(i), "x");

  const std::size_t before = open_descriptors();
  DirectoryWalk walk(tree.root());
  std::vector<std::string> open_folders;  // the path of folders being walked
  std::size_t entries = 0;
  std::size_t max_depth = 0;
  for (;;) {
    auto next = walk.next();
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    if (!*next) break;
    const WalkEntry& entry = **next;
    ++entries;
    max_depth = std::max(max_depth, entry.depth);
    // Depth first: each entry's parent is the innermost folder still open.
    open_folders.resize(entry.depth);
    if (entry.depth > 0) {
      EXPECT_EQ(open_folders.back() + "/" + std::string(entry.name()), entry.path);
    }
    if (entry.type == EntryType::kDirectory) open_folders.push_back(entry.path);
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_EQ(max_depth, 401u);
  EXPECT_EQ(entries, 1u + 401 + 1 + 1 + 50);
}

TEST(DirectoryWalk, SkippedFolderIsNotEntered) {
  testing::TempTree tree;
  tree.write("skip/inner.txt", "x");
  tree.write("keep.txt", "x");
  DirectoryWalk walk(tree.root());
  std::vector<std::string> names;
  while (auto next = walk.next()) {
    if (!*next) break;
    names.emplace_back((*next)->name());
    if ((*next)->name() == "skip") walk.skip_current_dir();
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "inner.txt"), 0);
}

TEST(DirectoryWalk, MetadataIsTakenWhenTheEntryIsHandedOut) {
  // A folder is listed in one go; a sibling that changes after the listing
  // but before the walk reaches it is seen as it is now, so its read is not
  // mistaken for a change during the read.
  testing::TempTree tree;
  tree.write("a.txt", "x");
  tree.write("b.txt", "x");
  DirectoryWalk walk(tree.root());
  ASSERT_TRUE(walk.next().has_value());  // the root
  auto first = walk.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  const std::string other = (*first)->name() == "a.txt" ? "b.txt" : "a.txt";
  tree.write(other, "grown");
  auto second = walk.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->name(), other);
  EXPECT_EQ((*second)->st.st_size, 5);
}

TEST(DirectoryWalk, EntriesRemovedAfterTheListingAreLeftOut) {
  // Files and folders removed after their folder was listed (temporary files
  // removed while the walk runs) are passed over as if never listed.
  testing::TempTree tree;
  tree.write("keep.txt", "x");
  tree.write("gone.txt", "x");
  tree.write("gone-dir/inner.txt", "x");
  DirectoryWalk walk(tree.root());
  ASSERT_TRUE(walk.next().has_value());  // the root
  auto first = walk.next();               // the root is listed now
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::set<std::string> expected = {std::string((*first)->name()), "keep.txt"};
  if ((*first)->name() == "gone-dir") expected.insert("inner.txt");
  for (const char* name : {"gone.txt", "gone-dir"})
    if ((*first)->name() != name) std::filesystem::remove_all(tree.path(name));
  std::set<std::string> names = {std::string((*first)->name())};
  for (;;) {
    auto next = walk.next();
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    if (!*next) break;
    names.emplace((*next)->name());
  }
  EXPECT_EQ(names, expected);
}

TEST(DirectoryWalk, FolderGoneBeforeItIsEnteredIsEmpty) {
  testing::TempTree tree;
  tree.write("sub/a/b.txt", "x");
  tree.write("sub/c.txt", "x");
  DirectoryWalk walk(tree.root());
  ASSERT_TRUE(walk.next().has_value());  // the root
  auto sub = walk.next();
  ASSERT_TRUE(sub.has_value() && sub->has_value());
  ASSERT_EQ((*sub)->name(), "sub");
  std::filesystem::remove_all(tree.path("sub"));
  auto after = walk.next();
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_FALSE(after->has_value());
  // A folder whose path now names a file is left out the same way.
  tree.write("sub/a/b.txt", "x");
  DirectoryWalk again(tree.root());
  ASSERT_TRUE(again.next().has_value());
  ASSERT_TRUE(again.next().has_value());  // "sub", handed out as a folder
  std::filesystem::remove_all(tree.path("sub"));
  tree.write("sub", "a file");
  auto replaced = again.next();
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_FALSE(replaced->has_value());
}

}  // namespace
}  // namespace trovex
