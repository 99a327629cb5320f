// Accepting a folder another account shares, through the page commands and
// the running engine, end to end against the loopback server: the second
// account builds the folder and adds this account as a member, the engine
// pulls it and waits for the sharer's confirmation, and the card's
// "Accepteren" pins the sharer, loads the folder and mounts it.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lockwren/app/flow_ops.hpp>
#include <lockwren/app/invitations.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/sync/moves/owner_confirmation.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>

#include "other_device.hpp"
#include "signed_in_device.hpp"

namespace lockwren::app::testing::invitation_test {
namespace {

using client::account::FfiError;
namespace st = sync::test;

// A listing that fails gives the same empty list as an empty folder, so a caller that polls simply
// tries again.
std::vector<std::string> names_under(ffi::EngineFacade& facade, const std::string& item_key) {
  std::vector<std::string> names;
  if (auto children = facade.list_children(item_key)) {
    for (const auto& child : *children) names.push_back(child.name);
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Absent both when the pins cannot be read and when this user has none; a caller cannot tell the
// two apart.
std::optional<sync::PinRow> pin_of(ffi::EngineFacade& facade, const sync::Uuid& user) {
  auto pins = sync::read_pins(*facade.engine()->store);
  if (!pins) return std::nullopt;
  for (const auto& pin : *pins) {
    if (pin.user_id == user) return pin;
  }
  return std::nullopt;
}

class InvitationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sign_in_device(app_, "anna@voorbeeld.nl"));
    ASSERT_TRUE(queue_unsent_work(app_, 0)) << "the root folder is pulled";
    facade_ = open_app_engine(app_);
    ASSERT_TRUE(facade_);
    // The page commands and the tests use one and the same engine, so what a command changes can
    // be read back through facade_ at once.
    app_.host().engine = facade_;
    app_.flow().phase = Phase::status;

    // The second account works on the same server, and the file is committed before the membership
    // is added, so the folder already has content when this account first pulls it.
    bob_ = st::other_account(app_.server(), "bob@voorbeeld.nl");
    shared_ = st::make_unit(app_.runtime(), bob_, "Gedeeld");
    st::commit_file(app_.runtime(), bob_, "brief.txt", core::Bytes(300, 7));
    const auto& account = facade_->engine()->trust.value.account;
    st::add_member(app_.runtime(), bob_, st::account_keys_of(account), "anna@voorbeeld.nl", core::Role::Writer);
    folder_id_ = ffi::format_unit_key(shared_);

    ASSERT_TRUE(run_on(app_.runtime(), sync::refresh_folder_list(facade_->engine())));
    (void)run_on(app_.runtime(), sync::pull_unit(facade_->engine(), shared_, sync::PullOptions{}));
    // The result of the pull is dropped, because the folder's row tells what came of it: the
    // folder waits for its owner's confirmation, and the detail carries the sharer's fingerprint.
    auto state = facade_->get_folder_row(folder_id_);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->reason, "needs_owner_confirmation");
    ASSERT_TRUE(state->detail);
    code_ = *state->detail;
    // Computed anew from the second account's own keys, so the code on the card is known to belong
    // to the sharer and not merely to agree with itself.
    EXPECT_EQ(code_, core::account_fingerprint(st::account_keys_of(bob_.account)));
    // As the status refresh offers it.
    auto waits = facade_->sharer_waits();
    ASSERT_TRUE(waits);
    ASSERT_EQ(waits->size(), 1U);
    EXPECT_EQ(waits->front().unit_key, folder_id_);
    EXPECT_EQ(waits->front().fingerprint, code_);
    // No status refresh runs here, so the card is put into the flow by hand, with the values the
    // engine has just reported.
    set_offered_invites(app_.flow(), {PendingInvitation{folder_id_, code_, waits->front().unit_name, false}});
  }

  // The engine goes before the runtime: the task after an acceptance holds
  // it until it ends.
  void TearDown() override {
    // With the host's reference gone, a use count above one means that a task still holds the
    // engine. The wait is bounded, so a task that hangs does not hang the test run.
    app_.host().engine.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (facade_ && facade_.use_count() > 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    facade_.reset();
  }

  // Goes through the page command, not the engine, so the check against the offered card takes
  // part; returns the model the page would get.
  nlohmann::json accept(const std::string& code) {
    return app_.view("uitnodiging_accepteren", {{"folderId", folder_id_}, {"code", code}});
  }

  void expect_still_waiting() {
    auto state = facade_->get_folder_row(folder_id_);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->reason, "needs_owner_confirmation");
    // A pin that exists but is not confirmed is allowed here; only a confirmed one would mean that
    // the acceptance had gone through.
    auto pin = pin_of(*facade_, bob_.account.user_id);
    EXPECT_FALSE(pin && pin->confirmed) << "nothing is pinned before the acceptance";
  }

  // Declared first and so destroyed last, after the members that depend on its runtime and server.
  TestApp app_;
  std::shared_ptr<ffi::EngineFacade> facade_;
  st::OtherDevice bob_;
  sync::Uuid shared_{};
  // The text form of shared_, as the page and the facade take it.
  std::string folder_id_;
  std::string code_;
};

TEST_F(InvitationTest, TheSharerIsConfirmedTheFolderLoadedAndMountedAndTheCardGone) {
  // The card must be there beforehand, or its absence after the acceptance would prove nothing.
  ASSERT_EQ(app_.view("toestand")["invites"].size(), 1U);

  auto model = accept(code_);
  EXPECT_EQ(model["notices"][0], accept_notice(AcceptOutcome::accept_ok));
  EXPECT_TRUE(model["invites"].empty()) << "the card goes at once";
  EXPECT_TRUE(app_.flow().accepted_invitations.contains(folder_id_));

  auto state = facade_->get_folder_row(folder_id_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, ffi::UnitStatus::Kind::ok);
  auto pin = pin_of(*facade_, bob_.account.user_id);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->confirmed);
  EXPECT_EQ(pin->fingerprint, code_);
  // The fallback is a list with one record, so a failed read makes the check fail instead of
  // looking like "nobody waits".
  EXPECT_TRUE(facade_->sharer_waits().value_or(std::vector<ffi::SharerWaitRecord>{{}}).empty());
  EXPECT_TRUE(contains(names_under(*facade_, ffi::format_item_key(shared_, *bob_.view.root_node)), "brief.txt"))
      << "the folder was pulled";

  // The task after the acceptance gives the folder its place in the account's tree.
  auto root = facade_->root_item_view();
  // Two layers: the read can fail, and it can succeed without there being a root item. The key
  // below needs both.
  ASSERT_TRUE(root && *root);
  // The mounting goes on after the command has returned, so the tree is polled for up to a minute.
  // The check after the loop decides, whichever way the loop ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!contains(names_under(*facade_, (*root)->key), "Gedeeld") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(contains(names_under(*facade_, (*root)->key), "Gedeeld"));

  // The card is gone by now, so the same correct code is answered as a changed card.
  auto again = accept(code_);
  EXPECT_EQ(again["notices"][0], accept_notice(AcceptOutcome::accept_changed)) << "a second acceptance of the card";
}

TEST_F(InvitationTest, ACardThatChangedOrNoEngineChangesNothing) {
  struct Case {
    std::string name;
    std::string code;
    bool engine;
    AcceptOutcome outcome;
  };
  std::string other_code = code_;
  // Changes the last character to one that surely differs, and keeps the length, so only the
  // content can be the reason for the refusal.
  other_code.back() = other_code.back() == '0' ? '1' : '0';
  // The page command compares the code exactly, so even a trailing blank counts as another card.
  // The engine itself is more lenient about blanks, as the next test shows.
  for (const Case& c : {Case{"another code", other_code, true, AcceptOutcome::accept_changed},
                        Case{"the code with a blank", code_ + " ", true, AcceptOutcome::accept_changed},
                        Case{"no engine", code_, false, AcceptOutcome::accept_later}}) {
    SCOPED_TRACE(c.name);
    // Only the host loses the engine; facade_ keeps it alive, so the state can still be read after
    // the command.
    app_.host().engine = c.engine ? facade_ : nullptr;
    auto model = accept(c.code);
    EXPECT_EQ(model["notices"][0], accept_notice(c.outcome));
    EXPECT_EQ(model["invites"].size(), 1U);
    EXPECT_FALSE(app_.flow().accepted_invitations.contains(folder_id_));
    expect_still_waiting();
  }
  app_.host().engine = facade_;
  // The loop left two different notices, with the one for the missing engine in front. This
  // refusal repeats the other one, which moves to the front instead of becoming a third.
  auto twice = accept(other_code);
  EXPECT_EQ(twice["notices"].size(), 2U) << "the same notice is kept once, at the front";
  EXPECT_EQ(twice["notices"][0], accept_notice(AcceptOutcome::accept_changed));
}

TEST_F(InvitationTest, TheEngineRefusesAnotherCodeAndAForeignFormOfTheFolderId) {
  std::string other_code = code_;
  other_code.back() = other_code.back() == '0' ? '1' : '0';
  // Asks the engine directly, past the check on the card, to show that it compares the code for
  // itself.
  auto refused = run_on(app_.runtime(), facade_->confirm_owner(folder_id_, other_code));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FfiError::Kind::internal) << client::account::ffi_error_kind_name(refused.error().kind);
  std::string upper = folder_id_;
  // The cast matters: toupper is undefined for a negative char. The result names the same folder
  // in capitals, and the engine does not find it, since it takes the id only in the form it writes
  // itself.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto foreign = run_on(app_.runtime(), facade_->confirm_owner(upper, code_));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, FfiError::Kind::not_found);
  expect_still_waiting();

  // A code with other blanks still matches the stored fingerprint.
  std::string spaced;
  // Takes out every blank, so the digits are the same and only the grouping differs.
  for (char c : code_) {
    if (c != ' ') spaced += c;
  }
  ASSERT_TRUE(run_on(app_.runtime(), facade_->confirm_owner(folder_id_, spaced)));
  // The code is the right one in its original form; it fails because the confirmation just before
  // has ended the wait.
  auto after = run_on(app_.runtime(), facade_->confirm_owner(folder_id_, code_));
  ASSERT_FALSE(after) << "the folder no longer waits";
}

// The sharer's key is found only under the sharer's own id with this fingerprint.
TEST(FindSharerKeys, OnlyTheSharersOwnKeysWithThisFingerprint) {
  // The secret is random on each call and the seed only fills the user id, so two accounts differ
  // in both id and keys.
  const auto keys_of = [](std::uint8_t seed) {
    core::AccountSecret secret = core::new_account_secret(core::system_random());
    core::ByteArray<16> id{};
    id.fill(seed);
    return core::account_keys_from_secret(secret, id);
  };
  const core::AccountPublicKeys sharer = keys_of(1);
  const core::AccountPublicKeys stranger = keys_of(2);
  const std::string fingerprint = core::account_fingerprint(sharer);
  client::wire::FolderInfo info;
  client::wire::MemberInfo imposter;
  imposter.user_id = sharer.user_id;
  // The entry bears the sharer's id but holds the stranger's keys, so a search by id alone would
  // return the wrong ones.
  imposter.account_public_keys = core::account_public_keys_payload(stranger);
  info.members.push_back(imposter);
  EXPECT_FALSE(sync::find_sharer_keys(info, sharer.user_id, fingerprint)) << "keys of another user";
  info.chain_keys.push_back({sharer.user_id, core::account_public_keys_payload(sharer)});
  // The misleading member entry is still in the list, so the search must go on past it to reach
  // the chain keys.
  auto found = sync::find_sharer_keys(info, sharer.user_id, fingerprint);
  ASSERT_TRUE(found) << "the chain keys after the members";
  EXPECT_EQ(*found, sharer);
  EXPECT_FALSE(sync::find_sharer_keys(info, stranger.user_id, fingerprint));
  // The member entry has the sharer's id and keys with exactly this fingerprint, yet nothing is
  // found: those keys were made for the stranger's id.
  EXPECT_FALSE(sync::find_sharer_keys(info, sharer.user_id, core::account_fingerprint(stranger)));
}

}  // namespace
}  // namespace lockwren::app::testing::invitation_test
