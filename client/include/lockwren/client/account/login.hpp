#pragma once
// A login of this device: the password step, the second factor, the
// registration of a new device, the login profile written, and the root
// folder found (or made), loaded and verified, with this device as a writer.
//
//   prelogin -> derive_login_keys -> post_password_login  (PendingLogin)
//   -> login_second_factor -> complete_login | store_login_session
//   -> ensure_root_folder -> LoginOutcome
//
// Argon2id runs on the blocking pool, never on a runtime worker.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/unit_view.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::account {

inline constexpr std::string_view kRootFolderName = "Lockwren";
inline constexpr std::string_view kRootFolderGoneText =
    "De server toont je wortelmap niet meer; er is niets gewijzigd.";
inline constexpr std::string_view kOtherRootFolderText =
    "De server toont een andere wortelmap dan je eerder zag; er is niets gewijzigd.";
inline constexpr std::string_view kNoRootFolderYetText =
    "Er is nog geen wortelmap; log opnieuw in met `lockwren login`.";
inline constexpr std::string_view kTwoRootFoldersText = "De server toont meer dan een wortelmap.";
inline constexpr std::string_view kNoQuestionsAtLoginText = "Inloggen stelt geen vragen.";
inline constexpr std::string_view kProfileOfOtherAccountText =
    "Dit profiel hoort bij een ander account of een andere server.";

// The opened login profile.
struct UnlockedProfile {
  ProfileSecrets secrets;
  core::AccountSecret account_secret;
  core::Key32 kek;
  UserId user_id{};
  UserId writer_id{};
  bool accept_key_changes = false;  // the chain loader's flag
};

// Where the root-folder step asks and tells the user.
struct RootFolderArgs {
  tree::OwnerConfirmation confirmation = tree::AskUser{};
  std::shared_ptr<tree::NoticeSink> sink;  // none: no questions, notices dropped
  bool accept_key_changes = false;
};

struct LoginOutcome {
  std::string email;
  UserId user_id{};
  UserId writer_id{};
  core::Key32 kek;
  UserId root_folder{};
  bool new_device = false;
};

// An asker that refuses every question ("Inloggen stelt geen vragen.") and
// drops every notice.
std::shared_ptr<tree::NoticeSink> no_questions_asker();

// Requests of the password step; every failure is the ApiError as it came.
boost::asio::awaitable<api::ApiResult<wire::prelogin::R>> post_prelogin(std::shared_ptr<api::ApiClient> api,
                                                                        std::string email);
boost::asio::awaitable<api::ApiResult<wire::PasswordResponse>> post_password_login(std::shared_ptr<api::ApiClient> api,
                                                                                   std::string email,
                                                                                   core::Key32 auth_key);

// One Argon2id derivation on the blocking pool; the job wipes its password.
boost::asio::awaitable<AccountResult<core::PasswordKeys>> derive_login_keys(boost::asio::thread_pool& pool,
                                                                            core::SecretString password,
                                                                            core::Bytes kdf_params);

// Opens the stored profile with a password on the blocking pool:
// old_password_needed when the account secret does not open.
boost::asio::awaitable<AccountResult<UnlockedProfile>> unlock_profile_with_password(boost::asio::thread_pool& pool,
                                                                                    Profile profile,
                                                                                    core::SecretString password);

// The opened profile and the auth key the password gave.
struct ProfileUnlock {
  UnlockedProfile unlocked;
  core::Key32 auth_key;
};
// Blocking: the profile's own parameters derive the password's keys (their
// failure is the damaged profile), the account secret opens with them
// (WrongPassword otherwise), then the sealed part (the damaged profile).
ClientResult<ProfileUnlock> unlock_account_secret(const Profile& profile, std::string_view password);
// The same with the stored key-encryption key: a secret that does not open
// is the damaged profile.
ClientResult<UnlockedProfile> unlock_account_secret_with_kek(const Profile& profile, const core::Key32& kek);

struct NewDeviceForm {
  core::Bytes kdf_params;
  core::Key32 kek;
};
struct OpenProfileForm {
  Profile profile;
  UnlockedProfile unlocked;
};
// The stored profile stays, but the typed password is the account's current
// one, not the profile's: the profile is opened (with the old password when
// it is not open yet) and sealed again under the new password's key.
struct RekeyProfileForm {
  Profile profile;
  core::Bytes kdf_params;  // the prelogin's
  std::optional<UnlockedProfile> unlocked;
  core::Key32 kek;  // of the typed password
};
using LoginForm = std::variant<NewDeviceForm, OpenProfileForm, RekeyProfileForm>;

struct PendingLogin {
  std::shared_ptr<api::ApiClient> api;
  std::filesystem::path data_dir;
  std::string server;
  std::string email;
  std::string device_name;
  core::SecretString challenge_token;
  std::vector<std::string> factors;
  LoginForm form;
};

// The password step: the client for the server, the prelogin, the stored
// profile of the data directory when it is this account's (opened with the
// password), the key derivation and the password request.
boost::asio::awaitable<AccountResult<PendingLogin>> start_login(boost::asio::thread_pool& pool, std::string server,
                                                                std::filesystem::path data_dir, std::string email,
                                                                core::SecretString password, std::string device_name);

// The second factor and everything after it; the PendingLogin is consumed.
// A re-keyed profile that is not open yet needs the old password, opened on
// the pool (old_password_needed before any request without one); with an
// open profile a given old password is wiped and ignored.
boost::asio::awaitable<AccountResult<LoginOutcome>> login_second_factor(boost::asio::thread_pool& pool,
                                                                        api::SecondFactorAnswer answer,
                                                                        PendingLogin pending,
                                                                        std::optional<core::SecretString> old_password,
                                                                        RootFolderArgs args);
// The same without an old password.
boost::asio::awaitable<AccountResult<LoginOutcome>> login_second_factor(api::SecondFactorAnswer answer,
                                                                        PendingLogin pending, RootFolderArgs args);

// The second factor of a device that has a writer key: forbidden is
// device_revoked, unauthorized a wrong code.
boost::asio::awaitable<AccountResult<wire::SessionResponse>> send_second_factor(std::shared_ptr<api::ApiClient> api,
                                                                                core::SecretString challenge_token,
                                                                                api::SecondFactorAnswer answer,
                                                                                core::Bytes writer_cert,
                                                                                std::string device_name);

// A new device's profile written (without the lock) and the root folder step.
boost::asio::awaitable<AccountResult<LoginOutcome>> complete_login(std::shared_ptr<api::ApiClient> api,
                                                                   std::filesystem::path data_dir, std::string server,
                                                                   std::string email, OpenedAccount account,
                                                                   DeviceWriter writer, core::Bytes kdf_params,
                                                                   core::Key32 kek, wire::SessionResponse session,
                                                                   RootFolderArgs args);

// A known device's new tokens written under the lock and the root folder step.
boost::asio::awaitable<AccountResult<LoginOutcome>> store_login_session(std::shared_ptr<api::ApiClient> api,
                                                                        std::filesystem::path data_dir, Profile profile,
                                                                        wire::SessionResponse session,
                                                                        RootFolderArgs args, UnlockedProfile unlocked);

// The chain code's view of the opened profile, and the trust data it gained
// written back.
ClientResult<tree::AccountContext> account_context_of(const UnlockedProfile& unlocked);
void take_trust_data(UnlockedProfile& unlocked, tree::AccountContext& account);

// Finds, checks, loads or creates the root folder and writes the profile
// (merged with the stored one under the lock) whatever the step's outcome.
boost::asio::awaitable<AccountResult<LoginOutcome>> ensure_root_folder(std::shared_ptr<api::ApiClient> api,
                                                                       std::filesystem::path data_dir, Profile profile,
                                                                       RootFolderArgs args, UnlockedProfile unlocked,
                                                                       bool new_device);

// The root folder among the listed folders: the remembered one (checked
// against the list), or the one own root folder, loaded, verified and found
// to be this account's alone. The loaded view when it was loaded here.
struct RootFolderFound {
  tree::FolderId folder_id{};
  std::optional<tree::UnitView> view;
};
boost::asio::awaitable<ClientResult<RootFolderFound>> load_root_folder(
    const std::vector<wire::FolderSummary>& folders, api::ServerApi& api, tree::AccountContext& account,
    std::optional<tree::FolderId>& remembered, tree::OwnerConfirmation confirmation, tree::NoticeSink& sink);

// Makes this device a writer of the folder unless it is one; the view is
// replaced by a fresh load after the registration.
boost::asio::awaitable<ClientResult<void>> become_folder_writer(tree::UnitView& view,
                                                                tree::OwnerConfirmation confirmation,
                                                                api::ServerApi& api, tree::AccountContext& account,
                                                                tree::NoticeSink& sink);

}  // namespace lockwren::client::account
