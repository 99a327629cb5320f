// Lookups in the provider's item index.
#include <lockwren/provider/item_index.hpp>
#include <lockwren/provider/remote_apply.hpp>

#include <gtest/gtest.h>

namespace lockwren::provider {
namespace {

// Fills the maps by hand instead of through add_record, so the lookup tests rest on the lookups
// alone. The tree is the root with Docs and c.txt, and a.txt and b.txt inside Docs.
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
    // Children are filed under the lower-case name while the record keeps its own spelling. Docs
    // is the one name here that differs. The root has no parent, so it is nobody's child.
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
  // A single dot is skipped, but two dots are refused, even though docs/../c.txt would lead to a
  // file that exists. A leading slash is refused as well.
  EXPECT_EQ(index.key_of_path("DOCS/./a.txt"), "u/a");
  EXPECT_EQ(index.key_of_path("docs/../c.txt"), std::nullopt);
  EXPECT_EQ(index.key_of_path("/docs"), std::nullopt);
  EXPECT_EQ(index.key_of_path("docs/x.txt"), std::nullopt);
  EXPECT_EQ(index.path_of_key("u/root"), "");
  // The path is built from the names in the records, hence Docs and not the lower-case docs that
  // the children map uses.
  EXPECT_EQ(index.path_of_key("u/a"), "Docs/a.txt");
  EXPECT_EQ(index.path_of_key("u/onbekend"), std::nullopt);
  EXPECT_EQ(index.child_key("u/root", "dOcS"), "u/docs");
}

TEST(ItemIndexTest, ABrokenParentChainOrACycleHasNoPath) {
  auto index = sample_index();
  // From u/a the walk now goes to u/docs and back to u/a without reaching the root. It has to end
  // with no path instead of looping, and u/c, outside the cycle, keeps its path.
  index.items["u/docs"].parent = "u/a";  // docs under its own child
  EXPECT_EQ(index.path_of_key("u/a"), std::nullopt);
  EXPECT_EQ(index.path_of_key("u/c"), "c.txt");
  // No record has the key u/weg, so the chain breaks off before the root.
  index.items["u/c"].parent = "u/weg";
  EXPECT_EQ(index.path_of_key("u/c"), std::nullopt);
}

TEST(ItemIndexTest, SubtreesRunDepthFirstLastChildFirst) {
  const auto index = sample_index();
  // An unknown key gives no list at all, unlike a file without children, which gives a list of
  // just itself.
  EXPECT_EQ(index.subtree_keys("u/onbekend"), std::nullopt);
  EXPECT_EQ(index.subtree_keys("u/a"), (std::vector<std::string>{"u/a"}));
  // By name the root's children are c.txt and docs. The last goes first, so u/docs comes with its
  // whole subtree, u/b before u/a, and u/c closes the list. A folder always precedes what it
  // holds.
  EXPECT_EQ(index.subtree_keys("u/root"), (std::vector<std::string>{"u/root", "u/docs", "u/b", "u/a", "u/c"}));
  EXPECT_EQ(index.children_of("u/docs"), (std::vector<std::string>{"u/a", "u/b"}));
}

// Each item's key is held once: the entry, its record, its place among its
// folder's children and its children's parent all read the same bytes.
TEST(ItemIndexTest, AKeyIsHeldOnceWhereverTheIndexNamesIt) {
  ItemRecord root;
  // Long on purpose: a short string may be stored inside the string object, and then every holder
  // would show a different address whatever the index shares.
  root.key = "unit-0000000000000000000000000000000/root-00000000000000000000000000000000000";
  root.is_folder = true;
  auto index = new_index(root);
  const auto record = [&](std::string key, std::string name, std::string parent) {
    ItemRecord made;
    made.key = std::move(key);
    made.name = std::move(name);
    made.parent = std::move(parent);
    made.is_folder = true;
    return made;
  };
  const std::string docs = "unit-0000000000000000000000000000000/docs-00000000000000000000000000000000000";
  const std::string file = "unit-0000000000000000000000000000000/file-00000000000000000000000000000000000";
  const std::string moved = "unit-0000000000000000000000000000000/moved-0000000000000000000000000000000000";
  ASSERT_EQ(add_record(index, record(docs, "Docs", root.key)), std::nullopt);
  put_record(index, record(file, "a.txt", docs));
  // Compares addresses, not text, since equal text in a second copy would pass unnoticed. The key
  // of the entry in items is the reference. A failed ASSERT leaves only this lambda, so the test
  // goes on with the next key.
  const auto held_once = [&](const std::string& key) {
    const auto entry = index.items.find(key);
    ASSERT_NE(entry, index.items.end());
    const char* bytes = entry->first.data();
    EXPECT_EQ(entry->second.key.data(), bytes) << key;
    if (entry->second.parent) {
      for (const auto& [name, child] : index.children.find(*entry->second.parent)->second) {
        if (child == key) {
          EXPECT_EQ(child.data(), bytes) << key;
        }
      }
    }
    // The other direction: each child's parent field must point at this folder's key. An item
    // without children skips this.
    if (const auto own = index.children.find(key); own != index.children.end()) {
      for (const auto& [name, child] : own->second) {
        EXPECT_EQ(index.items.find(child)->second.parent->data(), bytes) << child;
      }
    }
  };
  held_once(docs);
  held_once(file);
  // The new key must replace the old one in the root's children and in the parent field of a.txt
  // too; held_once(moved) looks at both.
  ASSERT_TRUE(rekey_entry(index, docs, moved));
  held_once(moved);
  // The file leaves the moved folder for the root, so its parent must now read the root's bytes.
  // The last check covers that for both of the root's children.
  ASSERT_EQ(move_in_index(index, file, root.key, "b.txt").kind, MoveResult::Kind::done);
  held_once(file);
  held_once(root.key);
}

}  // namespace
}  // namespace lockwren::provider
