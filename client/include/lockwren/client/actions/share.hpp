#pragma once
// The sharing actions on one folder, all through the action frame:
//
//   server revocations  the server's revoked app keys and links taken out of
//                       the chain; every claim is first held against the
//                       verified chain, and one that does not match refuses
//                       the whole change before anything is signed.
//   writer changes      writers added and revoked one link each, then, when
//                       asked, the app keys and links reconciled.
//   member list         the chain's members joined with this device's trust
//                       and the server's member records.
//   writer sync         the chain's writers brought in line with the devices
//                       that exist.
//   stop sharing        every person removed, revocations applied, links
//                       revoked and the folder key rotated (owner only).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <set>

#include <lockwren/client/actions/action_frame.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/writer_cert.hpp>

namespace lockwren::client::actions {

inline constexpr std::string_view kWriterNotAppKeyText =
    "De server noemt een schrijver als ingetrokken app-sleutel die volgens de keten geen app-sleutel van deze map "
    "is (bijvoorbeeld een apparaat). Dit kan knoeien door de server zijn; er is niets ondertekend.";
inline constexpr std::string_view kMemberNotPseudoText =
    "De server noemt een lid als ingetrokken of verlopen deellink of app-sleutel dat volgens de keten geen "
    "deellink of app-sleutel is (bijvoorbeeld een persoon). Dit kan knoeien door de server zijn; er is niets "
    "ondertekend.";
inline constexpr std::string_view kRootNotShareableText =
    "Alleen een map die met `mkdir --shared` is gemaakt kun je delen.";
inline constexpr std::string_view kOwnerStaysText = "De eigenaar kan niet worden verwijderd.";
inline constexpr std::string_view kDeviceNotListedText = "De server noemt dit apparaat niet bij de eigen apparaten.";

using Pinned = std::function<bool(const UserId&)>;

// --- Server revocations -------------------------------------------------

// RevokeWriter changes first, then RemoveMember changes, each in the order
// found and each at most once.
using RevocationPlan = std::vector<core::MembershipPayload>;
using PseudoMemberClaim = std::pair<UserId, std::string>;  // account id, kind ("link" or "app")

// The chain's app-key accounts of the folder: pseudo members of kind "app"
// whose keys name them and hash to what the chain recorded for them.
std::vector<UserId> app_key_accounts(const tree::UnitView& view);

// Accounts that may never be taken out as a pseudo member: those with a
// device of their own among the folder's writers.
std::vector<UserId> person_accounts(const tree::UnitView& view);

bool is_revocable_pseudo_member(const tree::UnitView& view, const Pinned& pinned, const UserId& account,
                                std::string_view kind);

// Pins, for each member of the verified state not pinned yet, whether it is
// a pseudo member: a person when the state shows no revocable pseudo member
// of any kind; a pseudo member when it does and `listed` (the link list's
// folder links as kind "link", the app-key list as kind "app") shows it as
// well; left unpinned when only the folder record says so.
void pin_member_kinds(PseudoMemberPins& pins, const tree::UnitView& view, const std::set<PseudoMemberClaim>& listed);

// pin_member_kinds with what the server's link and app-key lists show,
// asked for only while a member would be pinned as a pseudo member; a list
// that cannot be read shows nothing.
boost::asio::awaitable<void> pin_members_seen(ActionContext& context, const tree::UnitView& view);

// Integrity (nothing signed) on the first claim the chain contradicts.
ClientResult<RevocationPlan> plan_server_revocations(const tree::UnitView& view,
                                                     const std::vector<core::ByteArray<16>>& revoked_writers,
                                                     const std::vector<PseudoMemberClaim>& revoked_members,
                                                     const Pinned& pinned);

// Whether anything was planned (and all of it committed). A claimed pseudo
// member is acted on only when pinned as one or among `named` (the accounts
// this device asked to revoke); any other claim is refused on its own, with
// a notice, and nothing is signed for it.
boost::asio::awaitable<ClientResult<bool>> apply_server_revocations(ActionContext& context, tree::FolderId folder,
                                                                    std::vector<core::ByteArray<16>> revoked_writers,
                                                                    std::vector<PseudoMemberClaim> revoked_members,
                                                                    const std::set<UserId>& named = {});

boost::asio::awaitable<ClientResult<bool>> apply_revoked_app_keys(ActionContext& context, tree::FolderId folder,
                                                                  const std::vector<wire::AppKeyInfo>& app_keys);

// Nothing for a member who is not the owner, nor when the server has no app
// keys ("not_supported").
boost::asio::awaitable<ClientResult<void>> reconcile_app_keys(ActionContext& context, tree::FolderId folder);

// --- Writer changes -----------------------------------------------------

struct WriterChanges {
  std::vector<core::WriterCert> add;
  std::vector<core::WriterKey> revoke;
  bool reconcile = false;
  bool reconcile_without_revocations = false;
};

// Every change its own link; then the reconciliation when asked for, not
// skipped, and there was a revocation or it is asked for anyway. True when
// the reconciliation ran.
boost::asio::awaitable<ClientResult<bool>> apply_writer_changes(ActionContext& context, tree::FolderId folder,
                                                                const WriterChanges& changes, bool skip);

// Refused while an account the server reports deleted is still a member;
// then app keys and links (links with forced rotation).
boost::asio::awaitable<ClientResult<void>> reconcile_after_writer_changes(ActionContext& context,
                                                                          tree::FolderId folder);

// --- Member list ----------------------------------------------------------

struct MemberRow {
  std::string pinned_email;
  std::string fingerprint;  // empty when this device trusts no keys
  std::optional<std::string> server_email;
  UserId account_id{};
  bool editor = false;
  bool owner = false;
  bool verified = false;
  bool pseudo_member = false;
  bool this_account = false;
  bool deleted = false;
  friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

// False when the chain records no key hash for the member.
bool member_key_hash_matches(const tree::UnitView& view, const UserId& account, const core::AccountPublicKeys& keys);

// One row per member, in ascending account id.
boost::asio::awaitable<ClientResult<std::vector<MemberRow>>> list_members(ActionContext& context,
                                                                          tree::FolderId folder);

// --- Writer sync ----------------------------------------------------------

struct WriterSyncReport {
  std::uint64_t revoked = 0;
  std::uint64_t added = 0;
  bool applied = false;
  bool writers_skipped = false;
  friend bool operator==(const WriterSyncReport&, const WriterSyncReport&) = default;
};

// None: nothing to do (not a member, or a viewer).
boost::asio::awaitable<ClientResult<std::optional<WriterChanges>>> plan_writer_sync(
    ActionContext& context, tree::FolderId folder, std::vector<core::WriterCert> given);

// Refused with integrity, before any change, when the account's device list
// does not name the running device.
boost::asio::awaitable<ClientResult<WriterSyncReport>> sync_folder_writers(ActionContext& context,
                                                                           tree::FolderId folder);

// --- Stop sharing ---------------------------------------------------------

// The account's root folder among the listed ones (the known one checked
// against the list, or the one own root loaded and found to be this
// account's alone, then cached and remembered).
boost::asio::awaitable<ClientResult<tree::FolderId>> open_root_folder(ActionContext& context,
                                                                      const std::vector<wire::FolderSummary>& folders);

// Not the root folder, and this account owns it.
boost::asio::awaitable<ClientResult<void>> check_shareable(ActionContext& context, tree::FolderId folder);

boost::asio::awaitable<ClientResult<api::FolderHead>> remove_member(ActionContext& context, tree::FolderId folder,
                                                                    UserId account);

// Api "chain_rejected" whose message holds "revoked-device-writer".
bool is_revoked_device_writer_rejection(const ClientError& error);

boost::asio::awaitable<ClientResult<void>> stop_sharing(ActionContext& context, tree::FolderId folder);

}  // namespace lockwren::client::actions
