// The engine's reads behind the facade on a unit pulled from the loopback
// server: the feed anchor, items by id and by operation, children, and
// version histories across moves.
#include <lockwren/sync/reads/engine_reads.hpp>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_rows.hpp>
#include <lockwren/sync/tables/snapshot.hpp>
#include "reads/sync_anchor.hpp"

#include "local_state.hpp"
#include "pull_fixture.hpp"

namespace lockwren::sync::engine_reads_test {
namespace {

using test::content_of;
using test::run_task;

// Fixture with two committed files pulled into the engine's store. The tests then change that
// store directly through write and add_op to create states that a pull alone would not give, and
// read the result back through the engine.
class EngineReadsTest : public test::PullFixture {
 protected:
  // The order matters: the files are committed on the server first, then the folder list is
  // refreshed, and the pull brings them in. A pull made before the commits would leave the tests
  // without rows to read.
  void SetUp() override {
    test::PullFixture::SetUp();
    file_ = commit_file("een.bin", content_of(1000, 1));
    old_ = commit_file("oud.bin", content_of(500, 2));
    ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
    ASSERT_EQ(pull().status, FolderStatus{});
    root_ = *a_.view.root_node;
  }

  template <class F>
  void write(F body) {
    // The lambda reports success whatever happens in body. An ASSERT that fails inside body marks
    // the test as failed, but the transaction is still committed and the test goes on.
    auto done = with_write_tx(*engine_->store, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      body(tx.db());
      return {};
    });
    ASSERT_TRUE(done);
  }
  // The id leaves the transaction through the captured variable. A refused insert makes value()
  // throw, so an op id of 0 is not handed on silently.
  std::int64_t add_op(OutboxOp op) {
    std::int64_t id = 0;
    write([&](sqlite::Connection& db) { id = insert_op(db, op).value(); });
    return id;
  }
  static std::vector<std::string> names(const std::vector<NodeVersionEntry>& entries) {
    std::vector<std::string> out;
    // Compact form for comparing histories: a star marks a version that comes from an origin the
    // item was moved from, and a question mark one whose metadata could not be read.
    for (const auto& e : entries) out.push_back(e.meta ? e.meta->name + (e.moved_origin ? "*" : "") : "?");
    return out;
  }

  Uuid file_{};
  Uuid old_{};
  Uuid root_{};
};

// The anchor has the form generation:counter. The test takes the part after the first colon, which
// must have moved on from 0 because the pull added entries to the feed.
TEST_F(EngineReadsTest, TheFeedAnchorIsTheGenerationAndTheCounter) {
  auto anchor = run_task(runtime_, feed_anchor(engine_));
  ASSERT_TRUE(anchor) << sync_error_text(anchor.error());
  EXPECT_EQ(*anchor, read_sync_anchor(*engine_->store).value());
  const auto colon = anchor->find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_NE(anchor->substr(colon + 1), "0") << "the pull appended feed entries";

  // Without a stored generation no anchor can be formed. The read must fail rather than return a
  // counter that cannot be tied to a generation.
  write([](sqlite::Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM meta WHERE key = 'anchor_generation'")); });
  auto missing = run_task(runtime_, feed_anchor(engine_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), storage_error("geen ankergeneratie"));
}

// Looks an item up by its ids and then by an operation on it. An unknown id or operation gives an
// empty result, not an error.
TEST_F(EngineReadsTest, AnItemIsFoundByItsIdsOrByTheOperationThatConcernsIt) {
  auto item = run_task(runtime_, node_info(engine_, unit_, file_));
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->name, "een.bin");
  EXPECT_EQ((*item)->parent, (std::pair{unit_, root_}));
  EXPECT_FALSE((*item)->busy);
  EXPECT_EQ(run_task(runtime_, node_info(engine_, unit_, test::id_of(0x99))).value(), std::nullopt);

  OutboxOp waiting = new_outbox_op(unit_, test::id_of(0x51), OpKind::CreateFolder, 1000);
  waiting.parent_id = root_;
  waiting.name = core::Bytes{'m', 'a', 'p'};
  const auto create = add_op(waiting);
  // No row exists for this folder yet; what is shown comes from the waiting op alone, which is
  // also why it is busy.
  auto pending = run_task(runtime_, node_info(engine_, unit_, test::id_of(0x51))).value();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->name, "map");
  EXPECT_TRUE(pending->is_folder && pending->busy);

  struct Case {
    const char* what;
    std::optional<std::string> outcome;
    std::optional<Uuid> expected;
  };
  // One creation op gets each outcome in turn. Only an outcome that names another item leads away
  // from the op's own node: done leads to its node, a conflict copy to the copy. An absent, failed
  // or unreadable outcome falls back to 0x51.
  const Case cases[] = {
      {"no outcome: its own item", std::nullopt, test::id_of(0x51)},
      {"done names the item", outcome_json(OpOutcome{OpOutcome::Done{unit_, file_, 3}}, 0, 0), file_},
      {"a conflict copy names the copy",
       outcome_json(OpOutcome{OpOutcome::ConflictCopy{unit_, test::id_of(0x51), old_, "kopie", 4}}, 0, 0), old_},
      {"failed: its own item", outcome_json(OpOutcome{OpOutcome::Failed{"mis"}}, 0, 0), test::id_of(0x51)},
      {"not JSON", "{kapot", test::id_of(0x51)},
  };
  for (const auto& c : cases) {
    write([&](sqlite::Connection& db) {
      // An empty optional is stored as NULL, which is how an op without an outcome looks.
      ASSERT_TRUE(db.execute("UPDATE outbox SET outcome_json = ?2 WHERE op_id = ?1", {create, c.outcome}));
    });
    auto found = run_task(runtime_, op_node_info(engine_, create));
    ASSERT_TRUE(found && *found) << c.what;
    EXPECT_EQ((*found)->node_id, *c.expected) << c.what;
  }
  EXPECT_EQ(run_task(runtime_, op_node_info(engine_, create + 100)).value(), std::nullopt);
  EXPECT_EQ(run_task(runtime_, node_presence(engine_, unit_, file_)).value(), Presence::present);
  EXPECT_EQ(run_task(runtime_, node_presence(engine_, unit_, test::id_of(0x99))).value(), Presence::absent);
}

// Compares times instead of counting decodes: if each of the 40 reads decoded the snapshot again,
// the much larger one would push the total far past the limit of ten times the small one.
TEST_F(EngineReadsTest, ItemReadsOfAUnitDoNotEachDecodeItsUnchangedSnapshot) {
  // 40 reads with the unit's snapshot as it is, then with one that decodes
  // a hundred times slower (many purged versions), the same root.
  // The fastest of three rounds: a round the scheduler interrupts says nothing.
  auto reads = [&] {
    // Starts at the largest duration, so the first round replaces it whatever its time.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 40; ++i) {
        auto item = read_item_view(*engine_->store, unit_, file_);
        EXPECT_TRUE(item && *item && (*item)->parent == (std::pair{unit_, root_}));
      }
      fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    return fastest;
  };
  const auto small = reads();
  core::Bytes blob;
  write([&](sqlite::Connection& db) {
    blob = db.query_one<core::Bytes>("SELECT snapshot FROM folders WHERE folder_id = ?1", {unit_}).value();
  });
  auto snapshot = decode_snapshot(blob).value();
  for (std::uint32_t n = 0; n < 5000; ++n) {
    Uuid node{};
    // Writes n into the first four bytes of the id, lowest byte first, so that all 5000 keys
    // differ: 300 becomes 2C 01 00 00. Equal keys would be dropped by emplace and leave the
    // snapshot smaller than intended.
    for (int b = 0; b < 4; ++b) node[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
    snapshot.purged.emplace(node, n);
  }
  // Everything except the purged versions is carried over unchanged, so the reads must still find
  // the same parent and only the cost of decoding grows.
  const core::Bytes big = encode_snapshot(snapshot.state, snapshot.root_node, snapshot.ever_shared, snapshot.owners,
                                          snapshot.authors, snapshot.purged);
  write([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE folders SET snapshot = ?2 WHERE folder_id = ?1", {unit_, big}));
  });
  // Decoded once here, not once per read.
  ASSERT_TRUE(read_item_view(*engine_->store, unit_, file_));
  const auto large = reads();
  // The message gives both blob sizes, to show on a failure how much larger the second snapshot
  // was.
  EXPECT_LT(large, 10 * small) << "snapshot of " << blob.size() << " bytes, then of " << big.size();
}

// A created folder that has no row yet can already have children of its own. The test puts a
// waiting file in a waiting folder and lists both levels.
TEST_F(EngineReadsTest, AFolderListsItsStoredChildrenThenTheCreatesWaitingUnderIt) {
  OutboxOp folder = new_outbox_op(unit_, test::id_of(0x51), OpKind::CreateFolder, 1000);
  folder.parent_id = root_;
  folder.name = core::Bytes{'z'};
  add_op(folder);
  OutboxOp inside = new_outbox_op(unit_, test::id_of(0x52), OpKind::CreateFile, 1000);
  inside.parent_id = test::id_of(0x51);
  inside.name = core::Bytes{'a'};
  add_op(inside);

  auto root = run_task(runtime_, folder_children(engine_, unit_, root_));
  ASSERT_TRUE(root) << sync_error_text(root.error());
  ASSERT_EQ(root->size(), 3u);
  EXPECT_EQ((*root)[0].node_id, file_);
  EXPECT_EQ((*root)[1].node_id, old_);
  EXPECT_EQ((*root)[2].node_id, test::id_of(0x51));
  auto waiting = run_task(runtime_, folder_children(engine_, unit_, test::id_of(0x51)));
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].node_id, test::id_of(0x52));
  // The first id is a waiting file and the second is unknown. Neither is a folder, and both give
  // the same NotFound instead of an empty list.
  for (const Uuid& other : {test::id_of(0x52), test::id_of(0x99)}) {
    EXPECT_EQ(run_task(runtime_, folder_children(engine_, unit_, other)).error(), SyncError(SyncError::NotFound{}));
  }
}

// Changes the stored moves and trash flags step by step and reads the history after each change,
// so the later steps build on the rows left by the earlier ones.
TEST_F(EngineReadsTest, AHistoryFollowsMovesOldestOriginFirstAndStopsAtACycle) {
  auto own = run_task(runtime_, node_versions(engine_, unit_, file_, false));
  ASSERT_TRUE(own) << sync_error_text(own.error());
  EXPECT_EQ(names(*own), std::vector<std::string>{"een.bin"});

  // oud.bin went to the trash when it was moved to een.bin; een.bin's own
  // move back to oud.bin closes a cycle.
  write([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE nodes SET trashed = 1 WHERE folder_id = ?1 AND node_id = ?2", {unit_, old_}));
    // Two rows that point at each other: the old file became the new one at 10, and the new one
    // became the old one at 20. Going back from een.bin reaches oud.bin, whose own origin is
    // een.bin again, and there the walk must end.
    ASSERT_TRUE(
        db.execute("INSERT INTO moved (old_folder, old_node, new_folder, new_node, at_ms) VALUES "
                   "(?1, ?2, ?1, ?3, 10), (?1, ?3, ?1, ?2, 20)",
                   {unit_, old_, file_}));
  });
  auto history = run_task(runtime_, node_history(engine_, unit_, file_));
  ASSERT_TRUE(history) << sync_error_text(history.error());
  // The oldest origin comes first and carries the star; the item's own version closes the list and
  // appears once, despite the cycle.
  EXPECT_EQ(names(*history), (std::vector<std::string>{"oud.bin*", "een.bin"}));

  // A live origin is not followed.
  write([&](sqlite::Connection& db) {
    // The move rows stay in place, so the trash flag alone makes the difference between following
    // the origin and leaving it out.
    ASSERT_TRUE(db.execute("UPDATE nodes SET trashed = 0 WHERE folder_id = ?1 AND node_id = ?2", {unit_, old_}));
  });
  EXPECT_EQ(names(run_task(runtime_, node_history(engine_, unit_, file_)).value()),
            std::vector<std::string>{"een.bin"});

  // Without a key ring that opens, every version is listed without metadata.
  write([&](sqlite::Connection& db) {
    // Replaces the stored grant with a single byte that yields no usable key ring. The version
    // list must then still have its one entry, with the name missing, instead of failing as a
    // whole.
    ASSERT_TRUE(db.execute("UPDATE folders SET my_grant = x'00' WHERE folder_id = ?1", {unit_}));
  });
  EXPECT_EQ(names(run_task(runtime_, node_versions(engine_, unit_, file_, false)).value()),
            std::vector<std::string>{"?"});
}

}  // namespace
}  // namespace lockwren::sync::engine_reads_test
