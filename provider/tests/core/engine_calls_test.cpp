// The provider's engine calls over a real engine on the loopback server.
#include <lockwren/provider/engine_calls.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/provider/provider_loop.hpp>
#include <lockwren/provider/provider_state.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include "engine_device.hpp"

namespace lockwren::provider::test {
namespace {

using Kind = FfiError::Kind;
using sync::test::run_task;

// Binary mode keeps the bytes as they are on the disk. A file that cannot be opened gives an empty
// string, so a missing download shows up as a failed comparison, not as an error here.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One folder made by device A, with a provider state over A's real engine. The state gets nullptr
// where other fixtures pass a WinFs, so the calls under test have to manage with the engine and
// the store alone.
class EngineCallsTest : public sync::test::TwoDeviceTest {
 protected:
  void SetUp() override {
    open_devices(4096);
    // A fatal assertion inside open_devices leaves only that function; without this check SetUp
    // would go on with devices that may not exist.
    if (HasFatalFailure()) return;
    auto created = a_creates_folder("Gedeeld", false);
    ASSERT_TRUE(created);
    unit_ = created->folder_id;
    // The order counts: the folder list is refreshed first, then the unit is pulled, and only then
    // is its root node asked for, which root_key() needs for each file queued below it.
    ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(a().engine_ptr())));
    a().pull(unit_);
    root_ = a().root_node(unit_);
    facade_ = std::make_shared<ffi::EngineFacade>(runtime_, a().engine_ptr());
    ProviderOptions options;
    options.runtime = &runtime_;
    options.temp_dir = a().root();
    state_ = new_provider_state(facade_, nullptr, options);
  }

  std::string unit_key() const { return ffi::format_unit_key(unit_); }
  // A file that device A queued, pushed and pulled back, as the engine now
  // shows it; none when a step failed.
  std::optional<ffi::ItemRecord> sent_file(const std::string& name) {
    const auto source = a().root() / name;
    // The content is five bytes long; the test that streams an earlier version compares against
    // exactly this text and size.
    client::testing::write_file(source, "eerst");
    auto queued = facade_->queue_new_file(root_key(), name, source.string(), false);
    if (!queued || !push_unit(*state_, unit_key())) return std::nullopt;
    a().pull(unit_);
    auto item = facade_->item_view(queued->item.key);
    // Two checks in one: the lookup itself may fail, or it may succeed and hold no item.
    if (!item || !*item) return std::nullopt;
    return **item;
  }
  std::string root_key() const { return ffi::format_item_key(unit_, root_); }

  sync::Uuid unit_{};
  sync::Uuid root_{};
  std::shared_ptr<ffi::EngineFacade> facade_;
  std::shared_ptr<ProviderState> state_;
};

TEST_F(EngineCallsTest, TextsThatAreNoIdsAreNotFound) {
  EXPECT_EQ(push_unit(*state_, "geen-uuid").error().kind, Kind::not_found);
  EXPECT_EQ(owned_by_other_account(*state_, "geen-uuid").error().kind, Kind::not_found);
  // The fetch reports a bad key through the result it hands back, so the error is read after get()
  // and not from the spawn.
  auto fetch = spawn_fetch_content(*state_, "geen/sleutel", std::nullopt, "/tmp/x",
                                   std::make_shared<sync::CancelToken>());
  EXPECT_EQ(fetch.get().error().kind, Kind::not_found);
}

TEST_F(EngineCallsTest, AUnitThatWaitsForNoConfirmationIsNotOwnedByAnother) {
  auto answer = owned_by_other_account(*state_, unit_key());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(state_->unit_is_owned(unit_key()), true);
  // A fresh random id is a well-formed key that names no folder here, unlike the malformed text of
  // the test above: the answer is a plain false.
  EXPECT_EQ(state_->unit_is_owned(ffi::format_unit_key(sync::new_random_uuid())), false);
}

TEST_F(EngineCallsTest, AQueuedFileIsPushedFetchedAndCancelled) {
  const auto source = a().root() / "bron.txt";
  client::testing::write_file(source, "inhoud van het bestand");
  auto queued = facade_->queue_new_file(root_key(), "bron.txt", source.string(), false);
  ASSERT_TRUE(queued);
  auto creations = ffi::open_creations(facade_->list_upload_progress(std::nullopt).value());
  // Until the push, the creation is listed as open under the new item's key, with the key of the
  // queued operation as its value.
  EXPECT_EQ(creations, (std::map<std::string, std::string>{{queued->item.key, queued->op_key}}));

  auto pushed = push_unit(*state_, unit_key());
  ASSERT_TRUE(pushed) << client::account::ffi_error_kind_name(pushed.error().kind);
  EXPECT_EQ(pushed->unit_key, unit_key());
  // Checked before the pull, so it is the push alone that closes the creation.
  EXPECT_TRUE(ffi::open_creations(facade_->list_upload_progress(std::nullopt).value()).empty());
  a().pull(unit_);

  const auto target = a().root() / "opgehaald.tmp";
  // A target that is not absolute is refused with a storage error whose text is "path"; the whole
  // error is compared, not just its kind.
  auto relative = spawn_fetch_content(*state_, queued->item.key, std::nullopt, "opgehaald.tmp",
                                      std::make_shared<sync::CancelToken>());
  EXPECT_EQ(relative.get().error(), (FfiError{Kind::storage, 0, "path"}));
  std::uint64_t heard = 0;
  // The progress callback writes to a local by reference, which holds because get() waits for the
  // result before `heard` is read or leaves scope. The text is 22 bytes, so the file, the reported
  // size and the last progress value must all agree on 22.
  auto fetched = spawn_fetch_content(*state_, queued->item.key, std::nullopt, target.string(),
                                     std::make_shared<sync::CancelToken>(),
                                     [&](std::uint64_t written, std::uint64_t) { heard = written; })
                     .get();
  ASSERT_TRUE(fetched) << client::account::ffi_error_kind_name(fetched.error().kind);
  EXPECT_EQ(read_all(target), "inhoud van het bestand");
  EXPECT_EQ(fetched->size, 22U);
  EXPECT_EQ(heard, 22U);

  auto cancel = std::make_shared<sync::CancelToken>();
  // Cancelled before the spawn, so the outcome does not depend on how fast the fetch runs. The
  // target differs from the file fetched above.
  cancel->cancel();
  auto cancelled = spawn_fetch_content(*state_, queued->item.key, std::nullopt, target.string() + "2", cancel).get();
  EXPECT_EQ(cancelled.error().kind, Kind::cancelled);
}

// The answer is the size of the content streamed, the version asked for,
// whatever the item holds now.
TEST_F(EngineCallsTest, AStreamOfAnEarlierVersionAnswersWithThatVersionsSize) {
  const auto item = sent_file("twee.txt");
  ASSERT_TRUE(item);
  const auto longer = a().root() / "langer.txt";
  client::testing::write_file(longer, "een langere inhoud");
  // `item` was read before this change and keeps the old version number: it serves as the base of
  // the change here and as the version to stream below. The new content has 18 bytes, the old one
  // 5, so a mix-up of versions shows in the size.
  ASSERT_TRUE(facade_->queue_modify(item->key, item->version, longer.string()));
  ASSERT_TRUE(push_unit(*state_, unit_key()));
  a().pull(unit_);
  std::string plain;
  auto streamed = spawn_stream_content(
                      *state_, item->key, item->version, std::make_shared<sync::CancelToken>(),
                      [&](std::uint64_t, core::ByteView bytes, std::uint64_t) -> tl::expected<void, sync::SyncError> {
                        // Pieces are appended as they arrive and the two numbers beside them are
                        // ignored, so the comparison also requires them to come in order.
                        plain.append(bytes.begin(), bytes.end());
                        return {};
                      },
                      {}, {})
                      .get();
  ASSERT_TRUE(streamed) << client::account::ffi_error_kind_name(streamed.error().kind);
  EXPECT_EQ(plain, "eerst");
  EXPECT_EQ(streamed->size, 5U);
}

TEST_F(EngineCallsTest, AQueuedDeletionIsPendingUntilPushed) {
  const auto item = sent_file("weg.txt");
  ASSERT_TRUE(item);
  const std::string key = item->key;
  EXPECT_FALSE(state_->is_deletion_pending(key));
  // Queued but not pushed, which is the state in which the deletion counts as pending.
  ASSERT_TRUE(facade_->queue_delete_tree(key, item->version));
  EXPECT_TRUE(state_->is_deletion_pending(key));
  // The second source of pending deletions: this key was never queued in the engine and is known
  // from the deferred list alone.
  state_->with_inner([&](ProviderInner& inner) { inner.deferred_deletions.push_back({"u/n", "u"}); });
  EXPECT_TRUE(state_->is_deletion_pending("u/n"));
}

// The server turned the deletion down (another device changed the file
// first): nothing is on its way, so the item may come back to the disk.
TEST_F(EngineCallsTest, ADeletionThatLostToAnotherDevicesChangeIsNotPending) {
  const auto item = sent_file("blijft.txt");
  ASSERT_TRUE(item);
  const std::string key = item->key;
  const auto ids = ffi::parse_item_key(key);
  ASSERT_TRUE(ids);

  // Device B has to learn of the folder and pull it before it can change the same node, the second
  // half of the parsed item key.
  ASSERT_TRUE(run_task(runtime_, sync::refresh_folder_list(b().engine_ptr())));
  b().pull(unit_);
  b().modify(unit_, ids->second, "blijft.txt", "nieuwer");
  b().push(unit_);

  // A has not pulled since B's push, so item->version is older than what the server now holds, and
  // the deletion runs into B's change.
  ASSERT_TRUE(facade_->queue_delete_tree(key, item->version));
  EXPECT_TRUE(state_->is_deletion_pending(key));
  // The push as a whole succeeds even though its operation is turned down; the refusal is found in
  // the operation's state, read below.
  ASSERT_TRUE(push_unit(*state_, unit_key()));
  auto ops = facade_->list_upload_progress(std::nullopt);
  ASSERT_TRUE(ops);
  ASSERT_FALSE(ops->empty());
  // back() needs a list with entries, hence the assertion before it. The deletion is expected as
  // the last operation listed.
  EXPECT_EQ(static_cast<sync::OpState>(ops->back().state), sync::OpState::conflict);
  EXPECT_FALSE(state_->is_deletion_pending(key));
}

TEST_F(EngineCallsTest, TheMountPassRecordsTheUnitsItPulled) {
  mount_pass(*state_);
  // with_inner hands out a copy of the keys, so the check runs outside it. Only this unit's
  // presence is tested; further keys would not fail the test.
  const auto keys = state_->with_inner([](ProviderInner& inner) { return inner.mount_report_keys; });
  EXPECT_EQ(keys.count(unit_key()), 1U);
}

}  // namespace
}  // namespace lockwren::provider::test
