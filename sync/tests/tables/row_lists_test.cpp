/*
 * Checks the helpers that turn rows and entries into lists and sets of ids, texts and name keys,
 * together with two fixed error texts. The first test reads through prepared statements and needs
 * the local database; the others work on values built in place.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/row_lists.hpp>
#include "row_fixtures.hpp"

namespace lockwren::sync::row_lists_test {
namespace {

using test::expect_storage_error;
using test::id_of;

class RowLists : public test::LocalStateTest {};

TEST_F(RowLists, IdAndTextListsAreWholeOrTheFirstError) {
  // Inserted out of order, so the sorted list below comes from the ORDER BY and not from the order
  // of insertion.
  for (std::uint8_t n : {3, 1, 2}) ASSERT_TRUE(upsert_folder(db(), test::folder_row(id_of(n))));
  auto ids = db().prepare_cached("SELECT folder_id FROM folders ORDER BY folder_id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(read_id_list(*ids, {}).value(), (std::vector<Uuid>{id_of(1), id_of(2), id_of(3)}));

  auto none = db().prepare("SELECT folder_id FROM folders WHERE known_seq > ?1");
  ASSERT_TRUE(none);
  const std::vector<Uuid> empty = read_id_list(*none, {100}).value();
  EXPECT_TRUE(empty.empty());
  // An empty result must not allocate, which is why the capacity is checked as well as the size.
  EXPECT_EQ(empty.capacity(), 0u);

  // The third row is damaged: no list, and the cached statement still works.
  ASSERT_TRUE(db().execute("UPDATE folders SET folder_id = x'03' WHERE folder_id = ?1", {id_of(3)}));
  // The single byte 03 sorts after sixteen bytes of 02, so two good ids come before the damaged
  // one. They are dropped and the error is the whole answer.
  auto damaged = read_id_list(*ids, {});
  ASSERT_FALSE(damaged);
  expect_storage_error(damaged.error(), "onverwachte waarde in een kolom");
  ASSERT_TRUE(db().execute("DELETE FROM folders WHERE folder_id = x'03'"));
  EXPECT_EQ(read_id_list(*ids, {}).value().size(), 2u);

  // The statement has one parameter and gets no value. That is an error and is not read as NULL.
  auto wrong_count = read_id_list(*none, {});
  ASSERT_FALSE(wrong_count);
  expect_storage_error(wrong_count.error(), "onbekende parameter");

  auto texts = db().prepare("SELECT info_json FROM folders ORDER BY folder_id");
  ASSERT_TRUE(texts);
  EXPECT_EQ(read_text_list(*texts, {}).value(), (std::vector<std::string>{"{}", "{}"}));
}

TEST(RemapSets, ChainsAreFollowedAtMostSixtyFourStepsAndExcludedTargetsLeftOut) {
  // Three shapes: a chain 1 to 2 to 3, an id mapped to itself (5), and a loop between 7 and 8. The
  // step limit is what ends the loop, and since 64 is even the walk stops at 7 again.
  const RemapMap remaps{
      {id_of(1), id_of(2)}, {id_of(2), id_of(3)}, {id_of(5), id_of(5)}, {id_of(7), id_of(8)}, {id_of(8), id_of(7)}};
  EXPECT_EQ(follow_remaps(id_of(1), remaps), id_of(3));
  EXPECT_EQ(follow_remaps(id_of(5), remaps), id_of(5));
  EXPECT_EQ(follow_remaps(id_of(9), remaps), id_of(9));
  EXPECT_EQ(follow_remaps(id_of(7), remaps), id_of(7));  // 64 steps of a loop end where they started

  EXPECT_TRUE(remapped_id_is_free(id_of(1), remaps, {}));
  EXPECT_FALSE(remapped_id_is_free(id_of(1), remaps, {id_of(3)}));
  // Only the end of the chain counts: 2 leads to 3, so excluding 2 itself does not matter.
  EXPECT_TRUE(remapped_id_is_free(id_of(2), remaps, {id_of(2)}));

  const std::map<Uuid, int> keyed{{id_of(1), 0}, {id_of(2), 0}, {id_of(4), 0}, {id_of(7), 0}};
  // 1 and 2 both end at 3 and become one entry, 4 has no remap and is excluded, and 7 comes back
  // to itself.
  EXPECT_EQ(remapped_id_set(keyed, remaps, {id_of(4)}), (IdSet{id_of(3), id_of(7)}));
}

TEST(IdSets, MarkedAndTouchedIdsAreSortedOnce) {
  struct Entry {
    std::optional<int> mark;
    Uuid id;
  };
  const std::vector<Entry> entries{{1, id_of(9)}, {std::nullopt, id_of(1)}, {2, id_of(3)}, {3, id_of(9)}};
  auto mark = [](const Entry& e) { return e.mark.has_value(); };
  auto id = [](const Entry& e) { return e.id; };
  EXPECT_EQ(marked_id_set(entries, mark, id), (IdSet{id_of(3), id_of(9)}));
  // The mark plays no part here, so the unmarked 1 is included. The extra ids are merged in, and
  // the 3 found on both sides appears once.
  EXPECT_EQ(touched_id_set(entries, id, {id_of(2), id_of(3)}), (IdSet{id_of(1), id_of(2), id_of(3), id_of(9)}));
}

TEST(FreeNameKeys, FlaggedEntriesWithAnIdInTheSetAreLeftOut) {
  struct Listed {
    std::string name;
    bool flag;
    std::optional<Uuid> id;
  };
  const std::vector<Listed> entries{
      {"Foto's", false, id_of(1)}, {"Werk", true, id_of(2)}, {"Oud", true, std::nullopt}, {"Gedeeld", true, id_of(3)}};
  // An entry drops out only when both conditions hold: "Werk" is flagged and its id 2 is in the
  // set. "Foto's" has its id in the set but no flag, "Oud" has no id, and the id of "Gedeeld" is
  // not in the set. The keys are lower case and keep the order of the entries.
  const auto keys = free_name_keys(
      entries, IdSet{id_of(1), id_of(2)}, [](const Listed& e) { return std::string_view(e.name); },
      [](const Listed& e) { return e.flag; }, [](const Listed& e) { return e.id; });
  EXPECT_EQ(keys, (std::vector<std::string>{"foto's", "oud", "gedeeld"}));
}

TEST(EngineErrors, FixedTexts) {
  EXPECT_EQ(ring_unreadable_error(),
            SyncError(SyncError::Crypto{"De sleutelring van deze map opent niet uit de lokale toestand; haal de "
                                        "map opnieuw op."}));
  const std::string into_itself = "Een map kan niet in zichzelf of in een van haar submappen verplaatst worden.";
  // The reason passed in comes back word for word, with nothing put before or after it.
  EXPECT_EQ(sync_error_text(invalid_name_error(into_itself)), into_itself);
}

}  // namespace
}  // namespace lockwren::sync::row_lists_test
