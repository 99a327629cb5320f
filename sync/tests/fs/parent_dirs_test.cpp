/*
 * Tests two checks that guard changes in a synchronised folder: whether each directory on the way
 * to a path is a real one, and which units still have a deletion under way. The first runs a table
 * of paths against a real temporary tree through a file system that counts its stats, and compares
 * the result with the parent found from the text alone. The second feeds hand-made operation views
 * to a function that needs no disk or database.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/fs/parent_dirs.hpp>
#include "forwarding_fs.hpp"
#include "reads/op_view.hpp"
#include "temp_dir.hpp"

namespace lockwren::sync::parent_dirs_test {
namespace {

namespace fs = std::filesystem;

// Counts the stats it passes on, to show which checks make none.
class CountingFs final : public test::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  // Reset before each case, so a count above zero belongs to that case alone.
  int stats = 0;
  FsResult<std::optional<FsStat>> stat(const fs::path& path) override {
    ++stats;
    return ForwardingFs::stat(path);
  }
};

TEST(ParentDirs, EveryDirectoryOnTheWayMustBeARealOne) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "sync";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(tmp.path() / "elsewhere");
  test::write_file(root / "file", "");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "link");
  fs::create_directory(root / "locked");
  fs::create_directory(root / "locked" / "inner");
  // From here fs is also a variable, yet fs:: goes on naming the namespace, because name lookup
  // before :: ignores variables. value() throws if the file system cannot be made, which fails the
  // test at once.
  CountingFs fs(new_sync_fs({root}).value());
  const std::string r = root.string();

  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> parent;  // none: refused with `refused`
    // Read only when parent is empty; accepted cases that set a later field just repeat the
    // default.
    IoErrorKind refused = IoErrorKind::InvalidInput;
    // False for paths that must be refused from their text, before the disk is touched.
    bool stats_made = true;
    bool plain = true;  // plain_parent_dir finds the parent from the text alone
  };
  // The walk goes from left to right and stops at the first fault. In "/nope/../a/new.txt" the
  // missing directory is met before the dot-dot, so the answer is NotFound, while in
  // "/a/../a/new.txt" the directory a exists and the dot-dot gives InvalidInput. The link points
  // to a real directory and is still refused, so links are judged themselves and not followed.
  const std::vector<Case> cases = {
      {"two directories below the root", r + "/a/b/new.txt", r + "/a/b"},
      {"a trailing separator", r + "/a/b/new.txt/", r + "/a/b"},
      {"repeated separators", r + "//a///b/new.txt", r + "//a///b"},
      {"dot components are skipped", r + "/./a/./b/new.txt", r + "/./a/./b", IoErrorKind::InvalidInput, true, false},
      {"a missing directory", r + "/a/missing/x/new.txt", std::nullopt, IoErrorKind::NotFound},
      {"a file on the way", r + "/file/new.txt", std::nullopt, IoErrorKind::NotADirectory},
      {"a symbolic link on the way", r + "/link/new.txt", std::nullopt, IoErrorKind::NotADirectory},
      {"dot-dot in the parent", r + "/a/../a/new.txt", std::nullopt, IoErrorKind::InvalidInput, true, false},
      {"dot-dot after a missing directory", r + "/nope/../a/new.txt", std::nullopt, IoErrorKind::NotFound, true, false},
      {"a path ending in dot-dot", r + "/a/..", std::nullopt, IoErrorKind::InvalidInput, false, false},
      {"a bare file name", "new.txt", std::nullopt, IoErrorKind::InvalidInput, false, false},
      {"the empty path", "", std::nullopt, IoErrorKind::InvalidInput, false, false},
      {"the file system root", "/", std::nullopt, IoErrorKind::InvalidInput, false, false},
  };
  for (const auto& c : cases) {
    fs.stats = 0;
    const auto result = check_parent_dirs(fs, c.path);
    if (c.parent) {
      ASSERT_TRUE(result) << c.what << ": " << sync_error_text(result.error());
      EXPECT_EQ(result->native(), *c.parent) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), io_error_from_kind(c.refused)) << c.what;
    }
    EXPECT_EQ(fs.stats > 0, c.stats_made) << c.what;
    // This one never asks the disk, so it also names a parent for paths the full check refuses,
    // such as one below a missing directory.
    const auto plain = plain_parent_dir(c.path);
    EXPECT_EQ(plain.has_value(), c.plain) << c.what;
    if (plain) {
      // Works out the expected parent separately: drop trailing slashes, then cut at the last one
      // left. "/a/b/new.txt/" becomes "/a/b/new.txt" and then "/a/b"; repeated slashes further to
      // the left stay as they are.
      const std::string text = c.path.substr(0, c.path.find_last_not_of('/') + 1);
      EXPECT_EQ(plain->native(), text.substr(0, text.rfind('/'))) << c.what;
      if (c.parent) {
        EXPECT_EQ(plain->native(), *c.parent) << c.what;
      }
    }
  }

  // A directory the process may not search: its contents answer
  // PermissionDenied, and that component is passed over.
  fs::permissions(root / "locked", fs::perms::owner_all, fs::perm_options::remove);
  // Asks the system itself whether the missing permission has effect. Where it has none the
  // expectation below is skipped, as it would prove nothing.
  const bool enforced = ::access((root / "locked" / "inner").c_str(), F_OK) != 0;  // root ignores modes
  const auto locked = check_parent_dirs(fs, r + "/locked/inner/new.txt");
  // Permissions go back before anything is asserted, because a failed ASSERT leaves the test at
  // once and the temporary directory must still be removable.
  fs::permissions(root / "locked", fs::perms::owner_all, fs::perm_options::add);
  if (enforced) {
    ASSERT_TRUE(locked) << sync_error_text(locked.error());
    EXPECT_EQ(locked->native(), r + "/locked/inner");
  }
}

TEST(PendingDeletions, NameTheUnitsOfQueuedUploadingOrCommittingDeletions) {
  // Only key, kind and state vary between the cases; the remaining fields get fixed values.
  auto view = [](std::string key, OpKind kind, OpState state) {
    return OpView{"1", std::move(key), kind, state, 0, 0, 0};
  };
  const std::string u1 = "11111111-1111-4111-8111-111111111111";
  const std::string u2 = "22222222-2222-4222-8222-222222222222";
  const std::string node = "/33333333-3333-4333-8333-333333333333";
  EXPECT_TRUE(units_with_pending_deletions({}).empty());
  // The unit is the part of the key before the slash, and a key without one is taken whole. The
  // entries of u1 give a single member, and u2 is there through its uploading deletion alone.
  EXPECT_EQ(units_with_pending_deletions(
                {view(u1 + node, OpKind::Delete, OpState::queued), view(u1 + node, OpKind::Delete, OpState::committing),
                 view(u1 + node, OpKind::Delete, OpState::failed), view(u2 + node, OpKind::Delete, OpState::uploading),
                 view("no-slash", OpKind::Delete, OpState::queued)}),
            (std::unordered_set<std::string>{u1, u2, "no-slash"}));
  std::vector<OpView> others;
  // All queued, so only their kind can keep them out.
  for (const auto kind : {OpKind::CreateFile, OpKind::CreateFolder, OpKind::Modify, OpKind::Rename, OpKind::Restore,
                          OpKind::CreateMount}) {
    others.push_back(view(u1 + node, kind, OpState::queued));
  }
  // The only entry for u2, so counting a deletion in conflict would make u2 appear in the set.
  others.push_back(view(u2 + node, OpKind::Delete, OpState::conflict));
  EXPECT_TRUE(units_with_pending_deletions(others).empty());
}

}  // namespace
}  // namespace lockwren::sync::parent_dirs_test
