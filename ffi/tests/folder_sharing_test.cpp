// The owner's sharing actions over a real engine on the loopback server: a
// second device of the account builds the shared folder (members, a folder
// link, an app key) by writing the chain links itself, as no operation of the
// program shares a folder with a new account.
#include <lockwren/ffi/folder_sharing.hpp>
#include <lockwren/ffi/text_forms.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <lockwren/client/actions/link.hpp>
#include <lockwren/client/actions/share.hpp>
#include <lockwren/client/errors/fresh_seal.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/pins.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"

namespace lockwren::ffi {
namespace {

using Kind = FfiError::Kind;
using sync::test::run_task;
namespace tree = client::tree;
namespace ts = testserver::testing;

// A pseudo member's account: its id is the link's or app key's id.
struct PseudoAccount {
  core::AccountSecret secret;
  core::AccountPublicKeys keys;
};

PseudoAccount pseudo_account() {
  PseudoAccount p;
  p.secret = core::new_account_secret(core::system_random());
  p.keys = core::account_keys_from_secret(p.secret, core::system_random().array<16>());
  return p;
}

std::string ffi_text(const FfiError& error) {
  return std::string(client::account::ffi_error_kind_name(error.kind)) + " " + error.text;
}

class FolderSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    engine_ = *opened;
    owner_ = sync::test::other_device(setup_);
    auto root = run_task(runtime_, tree::create_new_folder(*owner_.api, owner_.account, owner_.sink, "Lockwren", true));
    ASSERT_TRUE(root) << root.error();
    root_ = root->folder_id;
    shared_ = sync::test::make_unit(runtime_, owner_, "Gedeeld");
    facade_ = std::make_shared<EngineFacade>(runtime_, engine_);
  }

  // The folder as a fresh verified load of the engine's account sees it.
  tree::UnitView load(const sync::Uuid& folder) {
    sync::test::RefusingSink sink;
    auto view = run_task(runtime_, tree::load_folder(tree::DeferConfirmation{}, *engine_->api,
                                                     engine_->trust.value.account, sink, folder));
    if (!view) throw std::runtime_error(client::client_error_text(view.error()));
    return std::move(*view);
  }

  std::uint64_t head_of(const sync::Uuid& folder) {
    auto info = run_task(runtime_, engine_->api->get_folder(folder));
    if (!info) throw std::runtime_error("folder record");
    return info->head.seq;
  }

  // The membership changes of the links after `after`, in chain order.
  std::vector<core::MembershipPayload> membership_after(const sync::Uuid& folder, std::uint64_t after) {
    auto links = run_task(runtime_, tree::fetch_links(*engine_->api, folder, after, head_of(folder)));
    if (!links) throw std::runtime_error("links");
    std::vector<core::MembershipPayload> out;
    for (const auto& link : *links) {
      const auto kind = link.change.change.kind;
      if (kind < core::kFirstMembershipKind || kind > core::kLastMembershipKind || !link.payload) continue;
      auto decoded = core::decode_link_payload(*link.payload);
      if (!decoded) throw std::runtime_error("payload");
      out.push_back(std::move(*decoded));
    }
    return out;
  }

  FfiResult<void> stop(const sync::Uuid& folder) {
    return run_task(runtime_, stop_sharing_folder(facade_, format_unit_key(folder)));
  }

  FfiResult<WritersReport> refresh(const sync::Uuid& folder) {
    return run_task(runtime_, refresh_folder_writers(facade_, format_unit_key(folder)));
  }

  using SharingBody =
      std::function<boost::asio::awaitable<client::ClientResult<void>>(client::actions::ActionContext&)>;

  // The running device's action under the unit's lease, as the app runs one:
  // what it saw first is stored as the action ends.
  FfiResult<void> engine_run(const sync::Uuid& folder, SharingBody body) {
    UnitAction action = [body = std::move(body)](ActionContext& context,
                                                 sync::Uuid) -> boost::asio::awaitable<client::ClientResult<void>> {
      sync::test::RefusingSink sink;
      client::actions::ActionContext shared = sharing_context(context, sink);
      co_return co_await body(shared);
    };
    return run_task(runtime_, run_unit_action(facade_, format_unit_key(folder), std::move(action)));
  }

  FfiResult<void> engine_reconcile(const sync::Uuid& folder) {
    return engine_run(folder, [folder](client::actions::ActionContext& context) {
      return client::actions::reconcile_links(context, folder, {}, false);
    });
  }

  // The program started again on the same data folder: of the account state
  // only what the store and the profile keep is left.
  void restart() {
    auto opened = setup_.open(runtime_);
    if (!opened) throw std::runtime_error("engine");
    engine_ = *opened;
    facade_ = std::make_shared<EngineFacade>(runtime_, engine_);
  }

  // The folder record with `person`, a viewer, listed as a revoked link, as
  // the server's only answer to a folder read until the faults are cleared.
  std::uint64_t serve_person_as_revoked_link(const tree::AccountContext& person) {
    auto info = run_task(runtime_, engine_->api->get_folder(shared_));
    if (!info) throw std::runtime_error("folder record");
    client::wire::PseudoMemberInfo claim;
    claim.id = person.user_id;
    claim.kind = "link";
    claim.account_public_keys = core::account_public_keys_payload(sync::test::account_keys_of(person));
    claim.member = true;
    claim.revoked = true;
    info->pseudo_members.push_back(claim);
    setup_.server().driver().control("/_test/faults", {{"method", "GET"},
                                                       {"path", "/api/v1/folders/" + ts::uuid(shared_)},
                                                       {"action", "reply"},
                                                       {"status", 200},
                                                       {"json", ts::Json::parse(client::wire::to_json(*info))}});
    return info->head.seq;
  }

  // A link upkeep of the running device while the server lists `person` as
  // a revoked link: the claim is refused, nothing is signed and the person
  // stays a member.
  void expect_person_kept_as_revoked_link(const tree::AccountContext& person) {
    const std::uint64_t before = serve_person_as_revoked_link(person);
    auto reconciled = engine_reconcile(shared_);
    setup_.server().driver().http().request("DELETE", "/_test/faults");
    EXPECT_TRUE(reconciled) << ffi_text(reconciled.error());
    EXPECT_EQ(head_of(shared_), before) << "nothing signed";
    EXPECT_TRUE(load(shared_).state.members.contains(person.user_id));
  }

  client::Runtime runtime_;
  sync::test::EngineSetup setup_;
  std::shared_ptr<sync::Engine> engine_;
  sync::test::OtherDevice owner_;
  sync::Uuid root_{}, shared_{};
  std::shared_ptr<EngineFacade> facade_;
};

// The folder shared with two persons, one folder link and one app key.
struct Shares {
  sync::test::OtherDevice bob, cor;
  PseudoAccount link, app;
  std::vector<sync::Uuid> persons;  // bob and cor in account-id order
};

// An action of the device's account that has not seen the root folder yet.
client::actions::ActionContext action_context(sync::test::OtherDevice& device, client::actions::FolderCache& cache) {
  return {.api = *device.api,
          .account = device.account,
          .folders = cache,
          .asker = device.sink,
          .root_folder = {},
          .before_commit = {}};
}

Shares share_folder(client::Runtime& runtime, sync::test::EngineSetup& setup, sync::test::OtherDevice& owner,
                    const sync::Uuid& folder) {
  Shares s{sync::test::other_account(setup, "bob@voorbeeld.nl"),
           sync::test::other_account(setup, "cor@voorbeeld.nl"),
           pseudo_account(),
           pseudo_account(),
           {}};
  sync::test::add_member(runtime, owner, sync::test::account_keys_of(s.bob.account), "bob@voorbeeld.nl",
                         core::Role::Writer);
  sync::test::add_member(runtime, owner, sync::test::account_keys_of(s.cor.account), "cor@voorbeeld.nl",
                         core::Role::Viewer);
  s.persons = {s.bob.account.user_id, s.cor.account.user_id};
  std::sort(s.persons.begin(), s.persons.end());

  client::api::NewLink new_link;
  new_link.link_id = s.link.keys.user_id;
  new_link.kind = "folder";
  new_link.owner_copy = core::Bytes(114, 1);
  new_link.account_public_keys = core::account_public_keys_payload(s.link.keys);
  if (!run_task(runtime, owner.api->create_link(folder, new_link))) throw std::runtime_error("link");
  sync::test::add_member(runtime, owner, s.link.keys, "", core::Role::Viewer);

  client::api::NewAppKey new_key;
  new_key.app_key_id = s.app.keys.user_id;
  new_key.name = "back-up";
  new_key.scope = "read";
  new_key.pseudo_public_keys = core::account_public_keys_payload(s.app.keys);
  if (!run_task(runtime, owner.api->create_app_key(folder, new_key))) throw std::runtime_error("app key");
  sync::test::add_member(runtime, owner, s.app.keys, "", core::Role::Viewer);
  return s;
}

TEST_F(FolderSharingTest, StoppingRemovesEachPersonTakesOutTheLinkAndRotatesOnce) {
  Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  const std::uint64_t before = head_of(shared_);
  auto stopped = stop(shared_);
  ASSERT_TRUE(stopped) << client::account::ffi_error_kind_name(stopped.error().kind) << " " << stopped.error().text;

  const std::vector<core::MembershipPayload> links = membership_after(shared_, before);
  ASSERT_EQ(links.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<core::RegisterWriter>(links[0])) << "the running device became a writer";
  EXPECT_EQ(std::get<core::RemoveMember>(links[1]).member, shares.persons[0]);
  EXPECT_EQ(std::get<core::RemoveMember>(links[2]).member, shares.persons[1]);
  EXPECT_EQ(std::get<core::RemoveMember>(links[3]).member, shares.link.keys.user_id);
  const auto& rotation = std::get<core::NewGeneration>(links[4]);
  std::vector<sync::Uuid> keepers{owner_.account.user_id, shares.app.keys.user_id};
  std::sort(keepers.begin(), keepers.end());
  ASSERT_EQ(rotation.grants.size(), 2u) << "the owner and the app key, which the server did not revoke, keep the key";
  EXPECT_EQ(rotation.grants[0].recipient, keepers[0]);
  EXPECT_EQ(rotation.grants[1].recipient, keepers[1]);

  auto listed = run_task(runtime_, owner_.api->list_links(shared_));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().revoked);

  const tree::UnitView after = load(shared_);
  EXPECT_EQ(after.state.members.size(), 2u);
  EXPECT_EQ(after.state.generation, 2u);
  for (sync::test::OtherDevice* removed : {&shares.bob, &shares.cor}) {
    auto seen = run_task(runtime_, tree::load_folder(tree::DeferConfirmation{}, *removed->api, removed->account,
                                                     removed->sink, shared_));
    EXPECT_FALSE(seen) << "a removed member no longer reads the folder";
  }
}

// The server already revoked the app key. The link list that the stop reads
// first keeps the links in line: it takes the revoked app key out of the chain
// and renews the key for those still in it. Then the persons and the link go,
// and the stop's own renewal leaves the key to the owner alone: two renewals.
TEST_F(FolderSharingTest, AnAppKeyTheServerRevokedGoesWithTheLinkListsRenewalBeforeTheStopsOwn) {
  Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  ASSERT_TRUE(run_task(runtime_, owner_.api->delete_app_key(shared_, shares.app.keys.user_id)));
  const std::uint64_t before = head_of(shared_);
  auto stopped = stop(shared_);
  ASSERT_TRUE(stopped) << client::account::ffi_error_kind_name(stopped.error().kind) << " " << stopped.error().text;

  const std::vector<core::MembershipPayload> links = membership_after(shared_, before);
  ASSERT_EQ(links.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<core::RegisterWriter>(links[0])) << "the running device became a writer";
  EXPECT_EQ(std::get<core::RemoveMember>(links[1]).member, shares.app.keys.user_id);
  std::vector<sync::Uuid> first_grants;
  for (const auto& grant : std::get<core::NewGeneration>(links[2]).grants) first_grants.push_back(grant.recipient);
  EXPECT_EQ(std::count(first_grants.begin(), first_grants.end(), shares.app.keys.user_id), 0);
  for (const auto& keeps : {owner_.account.user_id, shares.persons[0], shares.persons[1]}) {
    EXPECT_EQ(std::count(first_grants.begin(), first_grants.end(), keeps), 1) << "still a member at that renewal";
  }
  EXPECT_EQ(std::get<core::RemoveMember>(links[3]).member, shares.persons[0]);
  EXPECT_EQ(std::get<core::RemoveMember>(links[4]).member, shares.persons[1]);
  EXPECT_EQ(std::get<core::RemoveMember>(links[5]).member, shares.link.keys.user_id);
  const auto& last = std::get<core::NewGeneration>(links[6]);
  ASSERT_EQ(last.grants.size(), 1u);
  EXPECT_EQ(last.grants[0].recipient, owner_.account.user_id);

  const tree::UnitView after = load(shared_);
  EXPECT_EQ(after.state.members.size(), 1u);
  EXPECT_EQ(after.state.generation, 3u);
}

// The running device's member list: the persons apart from the link and
// the app key, which the chain records as viewers with keys of their own.
TEST_F(FolderSharingTest, TheMemberListTellsThePersonsFromTheLinkAndTheAppKey) {
  Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  sync::test::RefusingSink sink;
  client::actions::FolderCache cache;
  client::actions::ActionContext context{.api = *engine_->api,
                                         .account = engine_->trust.value.account,
                                         .folders = cache,
                                         .asker = sink,
                                         .root_folder = {},
                                         .before_commit = {}};
  auto rows = run_task(runtime_, client::actions::list_members(context, shared_));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(),
                             [](const auto& a, const auto& b) { return a.account_id < b.account_id; }));
  for (const client::actions::MemberRow& row : *rows) {
    const sync::Uuid& id = row.account_id;
    if (id == engine_->identity.user_id) {
      EXPECT_TRUE(row.this_account && row.owner && row.editor && row.verified);
      EXPECT_FALSE(row.pseudo_member);
      EXPECT_EQ(row.fingerprint, core::account_fingerprint(sync::test::account_keys_of(owner_.account)));
      EXPECT_EQ(row.server_email, std::nullopt);
    } else if (id == shares.bob.account.user_id || id == shares.cor.account.user_id) {
      const bool bob = id == shares.bob.account.user_id;
      EXPECT_FALSE(row.pseudo_member || row.owner || row.this_account || row.deleted);
      EXPECT_EQ(row.editor, bob);
      EXPECT_EQ(row.server_email, std::optional<std::string>(bob ? "bob@voorbeeld.nl" : "cor@voorbeeld.nl"));
    } else {
      EXPECT_TRUE(id == shares.link.keys.user_id || id == shares.app.keys.user_id);
      EXPECT_TRUE(row.pseudo_member);
      EXPECT_FALSE(row.editor || row.owner || row.verified || row.this_account);
      EXPECT_EQ(row.server_email, std::nullopt);
    }
  }
}

// Bob's account is deleted while he is still a member: the signed-out
// device's writer is revoked, then the reconciliation refuses before any key
// renewal.
TEST_F(FolderSharingTest, AMemberWhoseAccountWasDeletedStopsTheReconciliationAfterTheRevocation) {
  Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  auto& driver = setup_.server().driver();
  driver.control("/_test/accounts/" + ts::uuid(shares.bob.account.user_id), {{"deleted", true}});
  driver.control("/_test/devices/" + ts::uuid(owner_.account.writer_id) + "/revoke");
  auto report = refresh(shared_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, Kind::member_deleted);
  const tree::UnitView view = load(shared_);
  EXPECT_TRUE(view.state.revoked_writers.contains({owner_.account.user_id, owner_.account.writer_id}));
  EXPECT_EQ(view.state.generation, 1u) << "no renewal after the refusal";
}

TEST_F(FolderSharingTest, TheRootFolderIsRefusedBeforeAnyChange) {
  const std::uint64_t root_head = head_of(root_);
  auto stopped = stop(root_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::not_shareable);
  EXPECT_EQ(head_of(root_), root_head);
}

TEST_F(FolderSharingTest, AMemberWhoIsNotTheOwnerIsRefused) {
  sync::test::OtherDevice bob = sync::test::other_account(setup_, "bob@voorbeeld.nl");
  sync::test::add_member(runtime_, owner_, sync::test::account_keys_of(bob.account), "bob@voorbeeld.nl",
                         core::Role::Writer);
  const std::uint64_t before = head_of(shared_);
  // Bob's own folders: his root, so the check gets past the root test.
  auto bob_root = run_task(runtime_, tree::create_new_folder(*bob.api, bob.account, bob.sink, "Lockwren", true));
  ASSERT_TRUE(bob_root);
  client::pin_account_keys(bob.account.pins, owner_.account.user_id, sync::test::account_keys_of(owner_.account),
                           "ada@voorbeeld.nl", true);
  client::actions::FolderCache cache;
  client::actions::ActionContext context = action_context(bob, cache);
  auto stopped = run_task(runtime_, client::actions::stop_sharing(context, shared_));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            client::ClientError(client::ClientError::Refused{"Alleen de eigenaar van deze map kan dat."}));
  EXPECT_EQ(head_of(shared_), before);
}

TEST_F(FolderSharingTest, ASignedOutDeviceLosesItsWriterStandingInEveryOwnFolder) {
  setup_.server().driver().control("/_test/devices/" + ts::uuid(owner_.account.writer_id) + "/revoke");
  const core::WriterKey gone{owner_.account.user_id, owner_.account.writer_id};
  const core::WriterKey running{engine_->identity.user_id, engine_->identity.writer_id};
  for (const sync::Uuid& folder : {root_, shared_}) {
    auto report = refresh(folder);
    ASSERT_TRUE(report) << client::account::ffi_error_kind_name(report.error().kind) << " " << report.error().text;
    EXPECT_EQ(*report, (WritersReport{1, 0, true, false}));
    const tree::UnitView view = load(folder);
    EXPECT_TRUE(view.state.revoked_writers.contains(gone));
    EXPECT_FALSE(view.state.writers.contains(gone));
    EXPECT_TRUE(view.state.writers.contains(running));
    EXPECT_EQ(view.state.generation, 2u) << "the key is renewed after the revocation";
  }
}

TEST_F(FolderSharingTest, ADeviceListWithoutTheRunningDeviceIsRefusedAndNothingIsCommitted) {
  const std::uint64_t before = head_of(shared_);
  ts::Json device = {
      {"writer_id", ts::uuid(owner_.account.writer_id)},
      {"name", "ander"},
      {"current", false},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"writer_cert", client::wire::base64url_encode(core::signed_writer_cert_bytes(owner_.account.writer_cert))}};
  setup_.server().driver().control("/_test/faults", {{"method", "GET"},
                                                     {"path", "/api/v1/devices"},
                                                     {"action", "reply"},
                                                     {"status", 200},
                                                     {"json", {{"devices", ts::Json::array({device})}}}});
  auto report = refresh(shared_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, Kind::blocked);
  EXPECT_EQ(head_of(shared_), before);
}

// The owner adds an editor's device as a writer only once the editor's keys
// are confirmed on this device; until then the report says one was skipped.
TEST_F(FolderSharingTest, AnEditorsDeviceBecomesAWriterOnlyOnceItsKeysAreConfirmedHere) {
  sync::test::OtherDevice bob = sync::test::other_account(setup_, "bob@voorbeeld.nl");
  const core::AccountPublicKeys keys = sync::test::account_keys_of(bob.account);
  sync::test::add_member(runtime_, owner_, keys, "bob@voorbeeld.nl", core::Role::Writer);
  const core::WriterKey bobs{bob.account.user_id, bob.account.writer_id};

  auto unconfirmed = refresh(shared_);
  ASSERT_TRUE(unconfirmed) << client::account::ffi_error_kind_name(unconfirmed.error().kind);
  EXPECT_EQ(*unconfirmed, (WritersReport{0, 0, true, true}));
  EXPECT_FALSE(load(shared_).state.writers.contains(bobs));

  auto store = sync::open_store(setup_.database(), sync::system_clock());
  ASSERT_TRUE(store);
  const sync::PinRow confirmed_pin{bob.account.user_id,
                                   core::account_public_keys_payload(keys),
                                   core::account_fingerprint(keys),
                                   "bob@voorbeeld.nl",
                                   1,
                                   true};
  ASSERT_TRUE(sync::with_write_tx(**store, [&](sync::Transaction& tx) -> tl::expected<void, sync::SyncError> {
    if (auto up = sync::upsert_pin(tx.db(), confirmed_pin); !up) return tl::unexpected(up.error());
    return {};
  }));
  auto confirmed = refresh(shared_);
  ASSERT_TRUE(confirmed) << client::account::ffi_error_kind_name(confirmed.error().kind);
  EXPECT_EQ(*confirmed, (WritersReport{0, 1, true, false}));
  EXPECT_TRUE(load(shared_).state.writers.contains(bobs));
}

// A link to a file with the owner copy sealed to the owner's key (anyone,
// the server too, can seal one); its wrapping key is bytes 32 to 63 of the
// copy's plaintext, and its blob holds the key given.
struct FileLink {
  client::api::NewLink link;
  core::Key32 wrapping;
};

FileLink file_link(const sync::test::OtherDevice& owner, const sync::Uuid& folder, const sync::Uuid& file,
                   const core::Key32& key, std::optional<std::int64_t> expires_ms) {
  FileLink made;
  client::api::NewLink& link = made.link;
  link.link_id = core::system_random().array<16>();
  link.kind = "file";
  link.node_id = file;
  const auto material = core::system_random().array<64>();
  std::copy(material.begin() + 32, material.end(), made.wrapping.data());
  auto copy = client::seal_to_public_key(
      sync::test::account_keys_of(owner.account).x25519_public, core::labels::kLinkOwnerCopy,
      core::link_owner_copy_aad(folder, link.link_id, owner.account.user_id), material);
  if (!copy) throw std::runtime_error("owner copy");
  link.owner_copy = *copy;
  auto blob = client::actions::wrap_link_key(client::actions::kFileKeyLinkKind, key, made.wrapping, link.link_id,
                                             core::system_random());
  if (!blob) throw std::runtime_error("link blob");
  link.link_blob = *blob;
  if (expires_ms) link.expires_at = client::wire::DateTime::from_unix_millis(*expires_ms);
  return made;
}

// The key the server now keeps in the link's blob, opened as its holder would.
std::optional<core::Key32> key_in_blob(client::Runtime& runtime, client::api::ServerApi& api, const sync::Uuid& folder,
                                       const FileLink& link) {
  auto listed = run_task(runtime, api.list_links(folder));
  if (!listed) throw std::runtime_error("links");
  for (const auto& info : *listed) {
    if (info.link_id != link.link.link_id || !info.link_blob) continue;
    auto plain = core::open_symmetric(link.wrapping, core::link_wrap_aad(info.link_id), *info.link_blob);
    if (!plain || plain->size() != 33) return std::nullopt;
    return core::Key32::from(core::ByteView(plain->data() + 1, 32));
  }
  return std::nullopt;
}

TEST_F(FolderSharingTest, TwoDueLinksOfOneFileMakeOneRekeyAndTheLinkThatStaysGetsTheNewKey) {
  const sync::Uuid file = sync::test::commit_file(runtime_, owner_, "foto.jpg", core::Bytes(30'000, 5));
  const auto old_key = *load(shared_).nodes.at(file).node_key;
  // Past for this device and, where the server's test clock lags, not yet
  // for the server: then only the device's own rule makes them due.
  const std::int64_t server_now = setup_.server().driver().control("/_test/clock")["now_ms"].get<std::int64_t>();
  const std::int64_t past = std::min(server_now + 3'600'000, static_cast<std::int64_t>(tree::now_unix_ms()) - 60'000);
  const auto first = file_link(owner_, shared_, file, old_key, past).link;
  const auto second = file_link(owner_, shared_, file, old_key, past).link;
  const auto stays = file_link(owner_, shared_, file, old_key, std::nullopt).link;
  for (const auto& link : {first, second, stays})
    ASSERT_TRUE(run_task(runtime_, owner_.api->create_link(shared_, link)));
  const std::uint64_t before = head_of(shared_);

  client::actions::FolderCache cache;
  client::actions::ActionContext context = action_context(owner_, cache);
  auto reconciled = run_task(runtime_, client::actions::reconcile_links(context, shared_, {}, false));
  ASSERT_TRUE(reconciled) << reconciled.error();

  auto links = run_task(runtime_, tree::fetch_links(*owner_.api, shared_, before, head_of(shared_)));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u) << "one content link re-keys the file; no rotation";
  EXPECT_EQ(links->front().change.change.kind, 1);
  const tree::UnitView after = load(shared_);
  EXPECT_NE(*after.nodes.at(file).node_key, old_key);

  auto listed = run_task(runtime_, owner_.api->list_links(shared_));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& link : *listed) {
    if (link.link_id == stays.link_id) {
      EXPECT_FALSE(link.revoked);
      EXPECT_EQ(link.key_generation, std::optional<std::uint32_t>(after.nodes.at(file).key_generation));
    } else {
      EXPECT_TRUE(link.revoked) << "a due link is revoked at the server";
    }
  }
}

// The links the server lists, as `change` leaves them, as its only answer to
// a listing until the faults are cleared.
void serve_changed_links(client::Runtime& runtime, sync::test::EngineSetup& setup, client::api::ServerApi& api,
                         const sync::Uuid& folder,
                         const std::function<void(std::vector<client::wire::LinkInfo>&)>& change) {
  auto links = run_task(runtime, api.list_links(folder));
  if (!links) throw std::runtime_error("links");
  change(*links);
  ts::Json list = ts::Json::array();
  for (const auto& link : *links) list.push_back(ts::Json::parse(client::wire::to_json(link)));
  setup.server().driver().control("/_test/faults", {{"method", "GET"},
                                                    {"path", "/api/v1/folders/" + ts::uuid(folder) + "/links"},
                                                    {"action", "reply"},
                                                    {"status", 200},
                                                    {"json", {{"links", list}}}});
}

// One link upkeep of the owner's other device, each in an action of its own.
client::ClientResult<void> reconcile_once(client::Runtime& runtime, sync::test::OtherDevice& owner,
                                          const sync::Uuid& folder) {
  client::actions::FolderCache cache;
  client::actions::ActionContext context = action_context(owner, cache);
  return run_task(runtime, client::actions::reconcile_links(context, folder, {}, false));
}

client::ClientResult<std::vector<core::ByteArray<16>>> rewrap_once(client::Runtime& runtime,
                                                                   sync::test::OtherDevice& owner,
                                                                   const sync::Uuid& folder) {
  client::actions::FolderCache cache;
  client::actions::ActionContext context = action_context(owner, cache);
  return run_task(runtime, client::actions::rewrap_links(context, folder, std::nullopt, false));
}

// A holder of a link to one file and the server together: the server points
// the link this device knows at another file, or makes up a link of its own
// to it. Neither gets that file's key; nothing is wrapped.
TEST_F(FolderSharingTest, ALinkTheServerRepointsOrMakesUpGetsNoOtherFilesKey) {
  const sync::Uuid shown = sync::test::commit_file(runtime_, owner_, "gedeeld.txt", core::Bytes(1000, 1));
  const sync::Uuid secret = sync::test::commit_file(runtime_, owner_, "geheim.txt", core::Bytes(1000, 2));
  const tree::UnitView view = load(shared_);
  const core::Key32 shown_key = *view.nodes.at(shown).node_key;
  const core::Key32 secret_key = *view.nodes.at(secret).node_key;
  const FileLink held = file_link(owner_, shared_, shown, shown_key, std::nullopt);
  ASSERT_TRUE(run_task(runtime_, owner_.api->create_link(shared_, held.link)));
  ASSERT_TRUE(reconcile_once(runtime_, owner_, shared_));

  serve_changed_links(runtime_, setup_, *owner_.api, shared_,
                      [&secret](std::vector<client::wire::LinkInfo>& links) { links.at(0).node_id = secret; });
  auto rewrapped = rewrap_once(runtime_, owner_, shared_);
  setup_.server().driver().http().request("DELETE", "/_test/faults");
  EXPECT_FALSE(rewrapped) << "the re-pointed link was wrapped";
  if (!rewrapped) {
    EXPECT_NE(rewrapped.error().get<client::ClientError::Integrity>(), nullptr) << rewrapped.error();
  }
  auto kept = key_in_blob(runtime_, *owner_.api, shared_, held);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept == shown_key);
  EXPECT_FALSE(*kept == secret_key);

  // A link the server made itself, to the other file, with a blob of the key
  // the holder has.
  FileLink made_up = file_link(owner_, shared_, secret, shown_key, std::nullopt);
  ASSERT_TRUE(run_task(runtime_, owner_.api->create_link(shared_, made_up.link)));
  ASSERT_TRUE(reconcile_once(runtime_, owner_, shared_));
  rewrapped = rewrap_once(runtime_, owner_, shared_);
  EXPECT_FALSE(rewrapped) << "the made-up link was wrapped";
  if (!rewrapped) {
    EXPECT_NE(rewrapped.error().get<client::ClientError::Integrity>(), nullptr) << rewrapped.error();
  }
  auto given = key_in_blob(runtime_, *owner_.api, shared_, made_up);
  ASSERT_TRUE(given);
  EXPECT_FALSE(*given == secret_key);
}

// A link this device saw without an expiry that the server now calls
// expired: it is revoked at the server, but its file keeps its key and its
// content is not sealed again.
TEST_F(FolderSharingTest, TheServersWordThatALinkExpiredReKeysNoFile) {
  const sync::Uuid file = sync::test::commit_file(runtime_, owner_, "foto.jpg", core::Bytes(10'000, 7));
  const core::Key32 key = *load(shared_).nodes.at(file).node_key;
  const FileLink link = file_link(owner_, shared_, file, key, std::nullopt);
  ASSERT_TRUE(run_task(runtime_, owner_.api->create_link(shared_, link.link)));
  ASSERT_TRUE(reconcile_once(runtime_, owner_, shared_));
  serve_changed_links(runtime_, setup_, *owner_.api, shared_, [](std::vector<client::wire::LinkInfo>& links) {
    links.at(0).expired = true;
    links.at(0).expires_at = client::wire::DateTime::from_unix_millis(1'000);
  });
  const std::uint64_t before = head_of(shared_);
  auto reconciled = reconcile_once(runtime_, owner_, shared_);
  setup_.server().driver().http().request("DELETE", "/_test/faults");
  ASSERT_TRUE(reconciled) << reconciled.error();
  EXPECT_EQ(head_of(shared_), before) << "no content link re-keyed the file";
  EXPECT_TRUE(*load(shared_).nodes.at(file).node_key == key);
}

// The server lists a viewer, whom this device saw as a person, as a revoked
// link: that claim is refused and nothing is signed for it.
TEST_F(FolderSharingTest, AViewerTheServerCallsARevokedLinkStaysAMember) {
  const Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  sync::test::RefusingSink sink;
  // Actions of the engine's own device, which pins nobody of its own accord.
  auto engine_action = [this, &sink](client::actions::FolderCache& cache) {
    return client::actions::ActionContext{.api = *engine_->api,
                                          .account = engine_->trust.value.account,
                                          .folders = cache,
                                          .asker = sink,
                                          .root_folder = {},
                                          .before_commit = {}};
  };
  client::actions::FolderCache seen;
  client::actions::ActionContext first = engine_action(seen);
  ASSERT_TRUE(run_task(runtime_, client::actions::cached_folder(first, shared_)));

  const std::uint64_t before = serve_person_as_revoked_link(shares.cor.account);
  client::actions::FolderCache cache;
  client::actions::ActionContext context = engine_action(cache);
  auto reconciled = run_task(runtime_, client::actions::reconcile_links(context, shared_, {}, false));
  setup_.server().driver().http().request("DELETE", "/_test/faults");
  EXPECT_TRUE(reconciled) << reconciled.error();
  EXPECT_EQ(head_of(shared_), before) << "nothing signed";
  EXPECT_TRUE(load(shared_).state.members.contains(shares.cor.account.user_id));
}

// The running device saw a link without an expiry; after a restart the
// server calls it long expired. The first sighting was stored, so the link is
// revoked but its file keeps its key.
TEST_F(FolderSharingTest, AfterARestartTheServersWordThatALinkExpiredStillReKeysNoFile) {
  const sync::Uuid file = sync::test::commit_file(runtime_, owner_, "foto.jpg", core::Bytes(10'000, 7));
  const core::Key32 key = *load(shared_).nodes.at(file).node_key;
  const FileLink link = file_link(owner_, shared_, file, key, std::nullopt);
  ASSERT_TRUE(run_task(runtime_, owner_.api->create_link(shared_, link.link)));
  auto seen = engine_reconcile(shared_);
  ASSERT_TRUE(seen) << ffi_text(seen.error());

  restart();
  serve_changed_links(runtime_, setup_, *owner_.api, shared_, [](std::vector<client::wire::LinkInfo>& links) {
    links.at(0).expired = true;
    links.at(0).expires_at = client::wire::DateTime::from_unix_millis(1'000);
  });
  const std::uint64_t before = head_of(shared_);
  auto reconciled = engine_reconcile(shared_);
  setup_.server().driver().http().request("DELETE", "/_test/faults");
  ASSERT_TRUE(reconciled) << ffi_text(reconciled.error());
  EXPECT_EQ(head_of(shared_), before) << "no content link re-keyed the file";
  EXPECT_TRUE(*load(shared_).nodes.at(file).node_key == key);
}

// The running device saw cor as a person; after a restart the server lists
// cor as a revoked link. The stored first sighting refuses the claim and
// nothing is signed.
TEST_F(FolderSharingTest, AfterARestartAViewerTheServerCallsARevokedLinkStaysAMember) {
  const Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  auto seen = engine_run(
      shared_, [this](client::actions::ActionContext& context) -> boost::asio::awaitable<client::ClientResult<void>> {
        auto view = co_await client::actions::cached_folder(context, shared_);
        if (!view) co_return tl::unexpected(std::move(view.error()));
        co_return client::ClientResult<void>{};
      });
  ASSERT_TRUE(seen) << ffi_text(seen.error());

  restart();
  expect_person_kept_as_revoked_link(shares.cor.account);
}

// The running device's very first load: the server lists cor, a viewer, as
// a revoked link in the folder record, but the link list does not show it.
// The claim is refused and nothing is signed.
TEST_F(FolderSharingTest, AViewerTheServerCallsARevokedLinkOnTheFirstLoadStaysAMember) {
  const Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  expect_person_kept_as_revoked_link(shares.cor.account);
}

// A folder link revoked at the server before the running device first saw
// it: the chain and the link list show it together, so it is taken out.
TEST_F(FolderSharingTest, ALinkRevokedBeforeTheFirstLoadIsTakenOut) {
  const Shares shares = share_folder(runtime_, setup_, owner_, shared_);
  ASSERT_TRUE(run_task(runtime_, owner_.api->delete_link(shared_, shares.link.keys.user_id)));
  const std::uint64_t before = head_of(shared_);
  auto reconciled = engine_reconcile(shared_);
  ASSERT_TRUE(reconciled) << ffi_text(reconciled.error());
  std::vector<sync::Uuid> removed;
  for (const auto& change : membership_after(shared_, before)) {
    if (const auto* remove = std::get_if<core::RemoveMember>(&change)) removed.push_back(remove->member);
  }
  EXPECT_EQ(removed, std::vector<sync::Uuid>{shares.link.keys.user_id});
  EXPECT_TRUE(load(shared_).state.members.contains(shares.cor.account.user_id));
}

TEST_F(FolderSharingTest, AMemberWhoIsNotTheOwnerNeverRotatesTheKey) {
  sync::test::OtherDevice bob = sync::test::other_account(setup_, "bob@voorbeeld.nl");
  sync::test::add_member(runtime_, owner_, sync::test::account_keys_of(bob.account), "bob@voorbeeld.nl",
                         core::Role::Writer);
  client::pin_account_keys(bob.account.pins, owner_.account.user_id, sync::test::account_keys_of(owner_.account),
                           "ada@voorbeeld.nl", true);
  const std::uint64_t before = head_of(shared_);
  client::actions::FolderCache cache;
  client::actions::ActionContext context = action_context(bob, cache);
  auto reconciled = run_task(runtime_, client::actions::reconcile_links(context, shared_, {}, true));
  ASSERT_TRUE(reconciled) << reconciled.error();
  client::actions::WriterChanges changes;
  changes.reconcile = true;
  changes.reconcile_without_revocations = true;
  auto applied = run_task(runtime_, client::actions::apply_writer_changes(context, shared_, changes, false));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(head_of(shared_), before) << "nothing committed, not even the member's own writer";
}

TEST_F(FolderSharingTest, OneActionLoadsAFolderOnceAndAViewerChangesNothing) {
  sync::test::OtherDevice cor = sync::test::other_account(setup_, "cor@voorbeeld.nl");
  sync::test::add_member(runtime_, owner_, sync::test::account_keys_of(cor.account), "cor@voorbeeld.nl",
                         core::Role::Viewer);
  client::pin_account_keys(cor.account.pins, owner_.account.user_id, sync::test::account_keys_of(owner_.account),
                           "ada@voorbeeld.nl", true);
  client::actions::FolderCache cache;
  client::actions::ActionContext context = action_context(cor, cache);
  auto& driver = setup_.server().driver();
  driver.clear_request_log();
  const std::string record = "/api/v1/folders/" + ts::uuid(shared_);
  auto loads = [&driver, &record] {
    std::size_t count = 0;
    for (const auto& entry : driver.request_log()) count += entry["path"].get<std::string>() == record ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(run_task(runtime_, client::actions::cached_folder(context, shared_)));
  const std::size_t one_load = loads();
  ASSERT_GT(one_load, 0u);
  ASSERT_TRUE(run_task(runtime_, client::actions::cached_folder(context, shared_)));
  EXPECT_EQ(loads(), one_load) << "the second look is served from the cache";
  ASSERT_TRUE(run_task(runtime_, client::actions::reload_folder(context, shared_)));
  EXPECT_EQ(loads(), 2 * one_load) << "a reload always loads";

  const std::uint64_t before = head_of(shared_);
  const tree::MembershipEditFn edit = [](const tree::UnitView&,
                                         const tree::AccountContext&) -> client::ClientResult<tree::MembershipEdit> {
    throw std::logic_error("a viewer's change is never built");
  };
  auto changed = run_task(runtime_, client::actions::change_membership(context, shared_, edit));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), client::ClientError(client::ClientError::Refused{"Je kunt in Gedeeld alleen lezen."}));
  EXPECT_EQ(head_of(shared_), before);
  EXPECT_TRUE(cache.contains(shared_)) << "the folder is back in the cache after the refusal";
}

}  // namespace
}  // namespace lockwren::ffi
