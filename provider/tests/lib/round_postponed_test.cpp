// The round's folder-icon step over a real sync root (the model, SimShell).
#include <lockwren/provider/round_postponed.hpp>

#include <filesystem>

#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace lockwren::provider::test {
namespace {

class FolderIconsTest : public StateFixture {
 protected:
  static constexpr const char* kRoot = "u/root";
  static constexpr const char* kShared = "u/gedeeld";

  // An index of the root and one folder "Gedeeld" under it; mount: the
  // unit it shows.
  void index_with_folder(std::optional<std::string> mount, bool broken_chain = false) {
    ItemIndex index;
    index.root_key = kRoot;
    index.items[kRoot] = ItemRecord{.key = kRoot, .is_folder = true};
    ItemRecord folder{.key = kShared, .name = "Gedeeld", .is_folder = true};
    folder.parent = broken_chain ? "u/weg" : kRoot;
    folder.mount = std::move(mount);
    index.items[kShared] = folder;
    state_->with_inner([&](ProviderInner& inner) { inner.index = std::move(index); });
  }
  std::set<std::string> icon_folders() {
    return state_->with_inner([](ProviderInner& inner) { return inner.icon_folders; });
  }
  bool shows_icon() const { return std::filesystem::exists(std::filesystem::path(root_) / "Gedeeld" / "desktop.ini"); }
};

TEST_F(FolderIconsTest, IconsFollowTheMountPointsOfTheIndex) {
  struct Case {
    const char* name;
    bool icon;                         // shared_icon set
    bool index;                        // the index exists
    std::optional<std::string> mount;  // of "Gedeeld"
    bool on_disk;                      // "Gedeeld" exists as a folder
    bool broken_chain;                 // its parent is not in the index
    std::set<std::string> before;      // icon_folders before the step
    std::set<std::string> after;
    bool shows;  // desktop.ini in "Gedeeld" afterwards
  };
  const std::string shared = kShared;
  const std::vector<Case> cases = {
      {"without an icon nothing changes", false, true, "m", true, false, {"u/oud"}, {"u/oud"}, false},
      {"without an index nothing changes", true, false, "m", true, false, {"u/oud"}, {"u/oud"}, false},
      {"a mount point gets the icon", true, true, "m", true, false, {}, {shared}, true},
      {"a path that cannot be built gets none", true, true, "m", true, true, {}, {}, false},
      {"a failed set is tried again later", true, true, "m", false, false, {}, {}, false},
      {"a folder that left the index is forgotten", true, true, std::nullopt, true, false, {"u/oud"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(std::filesystem::path(root_) / "Gedeeld");
    if (c.on_disk) ASSERT_TRUE(shell_->create_folder("Gedeeld"));
    state_->with_inner([&](ProviderInner& inner) {
      inner.index.reset();
      inner.shared_icon.reset();
      inner.icon_folders = c.before;
    });
    if (c.index) index_with_folder(c.mount, c.broken_chain);
    if (c.icon) state_->set_shared_icon(std::filesystem::path("C:/Lockwren/gedeeld.ico"));
    update_folder_icons(*state_);
    EXPECT_EQ(icon_folders(), c.after);
    EXPECT_EQ(shows_icon(), c.shows);
  }
}

TEST_F(FolderIconsTest, AFolderThatNoLongerMountsAUnitLosesItsIcon) {
  ASSERT_TRUE(shell_->create_folder("Gedeeld"));
  index_with_folder("m");
  state_->set_shared_icon(std::filesystem::path("C:/Lockwren/gedeeld.ico"));
  update_folder_icons(*state_);
  ASSERT_TRUE(shows_icon());
  index_with_folder(std::nullopt);
  update_folder_icons(*state_);
  EXPECT_TRUE(icon_folders().empty());
  EXPECT_FALSE(shows_icon());
}

}  // namespace
}  // namespace lockwren::provider::test
