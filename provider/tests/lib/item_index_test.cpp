// Lookups in the provider's item index.
#include <lockwren/provider/item_index.hpp>

#include <gtest/gtest.h>

namespace lockwren::provider {
namespace {

ItemIndex sample_index() {
  ItemIndex index;
  index.root_key = "u/root";
  auto add = [&](std::string key, std::string name, std::optional<std::string> parent, bool folder) {
    ItemRecord record;
    record.key = key;
    record.name = name;
    record.parent = parent;
    record.is_folder = folder;
    index.items[key] = record;
    if (parent) index.children[*parent][name == "Docs" ? "docs" : name] = key;
  };
  add("u/root", "", std::nullopt, true);
  add("u/docs", "Docs", "u/root", true);
  add("u/a", "a.txt", "u/docs", false);
  add("u/b", "b.txt", "u/docs", false);
  add("u/c", "c.txt", "u/root", false);
  return index;
}

TEST(ItemIndexTest, PathsAndKeysGoBothWaysIgnoringLetterCase) {
  const auto index = sample_index();
  EXPECT_EQ(index.key_of_path(""), "u/root");
  EXPECT_EQ(index.key_of_path("DOCS/./a.txt"), "u/a");
  EXPECT_EQ(index.key_of_path("docs/../c.txt"), std::nullopt);
  EXPECT_EQ(index.key_of_path("/docs"), std::nullopt);
  EXPECT_EQ(index.key_of_path("docs/x.txt"), std::nullopt);
  EXPECT_EQ(index.path_of_key("u/root"), "");
  EXPECT_EQ(index.path_of_key("u/a"), "Docs/a.txt");
  EXPECT_EQ(index.path_of_key("u/onbekend"), std::nullopt);
  EXPECT_EQ(index.child_key("u/root", "dOcS"), "u/docs");
}

TEST(ItemIndexTest, ABrokenParentChainOrACycleHasNoPath) {
  auto index = sample_index();
  index.items["u/docs"].parent = "u/a";  // docs under its own child
  EXPECT_EQ(index.path_of_key("u/a"), std::nullopt);
  EXPECT_EQ(index.path_of_key("u/c"), "c.txt");
  index.items["u/c"].parent = "u/weg";
  EXPECT_EQ(index.path_of_key("u/c"), std::nullopt);
}

TEST(ItemIndexTest, SubtreesRunDepthFirstLastChildFirst) {
  const auto index = sample_index();
  EXPECT_EQ(index.subtree_keys("u/onbekend"), std::nullopt);
  EXPECT_EQ(index.subtree_keys("u/a"), (std::vector<std::string>{"u/a"}));
  EXPECT_EQ(index.subtree_keys("u/root"), (std::vector<std::string>{"u/root", "u/docs", "u/b", "u/a", "u/c"}));
  EXPECT_EQ(index.children_of("u/docs"), (std::vector<std::string>{"u/a", "u/b"}));
}

}  // namespace
}  // namespace lockwren::provider
