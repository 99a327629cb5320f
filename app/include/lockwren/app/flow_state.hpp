#pragma once
// The one record of the user interface's flow. The host creates it once at
// start and keeps it in AppState under the flow lock (client::AsyncMutex);
// every page command and the status refresh read and change it only while
// they hold that lock. build_view_model (view_model.hpp) turns it into what
// the page shows; nothing else of the page keeps state.
//
// Secret texts (totp_uri, recovery_code, the passwords and the link secret of
// the pending records) are core::SecretString, whose storage is overwritten
// with zeros when released.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <lockwren/client/account/enrolment.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::account {
struct PendingRecoveryData;
}  // namespace lockwren::client::account

namespace lockwren::app {

// A password change prepared for one code attempt (password_change.hpp).
struct PreparedPasswordChange;

// The data directory, the database file "toestand.sqlite" and the directory
// "tmp" in it, and the synchronised folder.
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path database;
  std::filesystem::path tmp;
  std::filesystem::path sync_root;
};

enum class Phase : std::uint8_t {
  welcome,
  enrolment,
  login,
  status,
  settings,
  devices,
  password_change,
  recovery,
  new_recovery_code,
};
enum class EnrolmentStep : std::uint8_t { invitation, password, authenticator, show_code, check_code, done };
enum class LoginStep : std::uint8_t { credentials, previous_password, code, done };
enum class PasswordChangeStep : std::uint8_t { passwords, code, done };
enum class RecoveryStep : std::uint8_t { code, confirm, password, password_again };
enum class NewCodeStep : std::uint8_t { code, show, check };

enum class StatusKind : std::uint8_t { ok, busy, pause, attention, starting, login };

struct Status {
  StatusKind kind = StatusKind::ok;
  std::string headline;
  std::string detail;
  friend bool operator==(const Status&, const Status&) = default;
};

// Why a device must log in again.
enum class LoginReason : std::uint8_t { session_expired, device_removed, data_unreadable };

// The host's summary of the synchronisation: exactly one variant.
struct SyncSummary {
  struct Ok {};
  struct Busy {
    std::uint64_t count = 0;
  };
  struct Offline {};
  struct Attention {
    std::string text;
  };
  struct Login {
    LoginReason reason = LoginReason::session_expired;
  };
  std::variant<Ok, Busy, Offline, Attention, Login> value;
};

// An offered shared-folder invitation; code is the sharer's fingerprint.
struct PendingInvitation {
  std::string folder_id;
  std::string code;
  std::optional<std::string> name;
  bool accepted_elsewhere = false;
};

struct InvitationDetails {
  std::optional<std::string> name;
  std::optional<std::string> owner;
};

struct DeviceEntry {
  std::string writer_id;
  std::string name;
  std::int64_t created_ms = 0;  // since 1970
  bool this_device = false;
};

struct InvitationInfo {
  std::string user_id;  // hyphenated UUID text
  std::string email;
  std::string role;
};

// A password step's result, shared with the code step (login_steps.hpp).
struct LoginAttempt;

enum class CompletionState : std::uint8_t { none, awaiting_code, completing, finished, closed };

struct PendingEnrolment {
  std::shared_ptr<const std::string> server_address;
  std::shared_ptr<const std::filesystem::path> data_dir;
  AppPaths paths;
  std::string device_name;
  std::optional<InvitationInfo> invitation_info;
  std::optional<std::string> unfinished_signup_email;
  std::optional<core::SecretString> link_secret;
  std::optional<core::SecretString> password;
  std::optional<client::account::PendingEnrollment> account_handle;
  CompletionState completion = CompletionState::none;
  std::shared_ptr<LoginAttempt> attempt;  // the login that finishes a half-done completion
};

struct PendingLogin {
  AppPaths paths;
  std::string device_name;
  std::optional<std::string> earlier_profile_email;  // a profile that is not this system's own
  std::optional<std::string> own_profile_email;      // this system's profile whose key is missing
  std::optional<std::string> email;
  std::optional<core::SecretString> password;
  std::optional<core::SecretString> previous_password;
  std::shared_ptr<const std::string> server_address;
  std::shared_ptr<const std::filesystem::path> data_dir;
  bool set_aside = false;
  bool set_aside_question = false;  // asked: start afresh without the previous password
  LoginStep step = LoginStep::credentials;
  std::shared_ptr<LoginAttempt> attempt;
};

struct PendingPasswordChange {
  std::optional<core::SecretString> current_password;
  std::optional<core::SecretString> new_password;
  std::optional<std::string> writer_id;
  PasswordChangeStep step = PasswordChangeStep::passwords;
  std::shared_ptr<PreparedPasswordChange> prepared;  // not yet used for a code
};

struct PendingRecovery {
  std::optional<std::string> email;  // where the confirmation code was sent
  RecoveryStep step = RecoveryStep::code;
  std::shared_ptr<client::account::PendingRecoveryData> context;  // from a successful start
  bool data_set_aside = false;                                    // an earlier login's data directory was moved aside
};

struct FlowState {
  std::shared_ptr<const std::string> server_address;
  std::shared_ptr<const std::filesystem::path> data_dir;
  AppPaths paths;
  std::string own_device_name;
  std::optional<PendingEnrolment> enrolment;
  std::optional<PendingLogin> login;
  std::optional<std::string> link_mask;
  std::optional<std::string> invitation_email;
  std::optional<std::string> unfinished_email;
  std::optional<core::SecretString> totp_uri;
  std::optional<core::SecretString> recovery_code;
  std::vector<std::uint64_t> challenge;  // two ascending 0-based group positions
  std::string login_email;               // empty: none
  std::optional<std::string> message;
  std::optional<std::string> hint;
  std::optional<std::string> account_email;
  std::optional<Status> status;
  std::vector<std::string> notices;  // newest first, at most three, no two equal
  std::vector<PendingInvitation> invitations;
  std::map<std::string, InvitationDetails> invitation_details;
  std::set<std::string> postponed_invitations;
  std::set<std::string> accepted_invitations;
  std::optional<PendingPasswordChange> password_change;
  std::optional<PendingRecovery> recovery;
  std::vector<DeviceEntry> devices;
  std::optional<std::string> revoke_target;
  std::optional<std::string> sign_out_question;
  std::optional<std::chrono::steady_clock::time_point> invitations_checked_at;
  std::uint64_t group_count = 0;
  bool offer_login = false;
  bool show_totp_secret = false;
  bool resuming = false;
  bool login_unfinished = false;
  bool signed_in = false;
  bool engine_start_pending = false;
  bool quit_requested = false;
  bool recovery_relink = false;
  bool recovery_new_code = false;
  NewCodeStep new_code_step = NewCodeStep::code;
  EnrolmentStep enrolment_step = EnrolmentStep::invitation;
  Phase phase = Phase::welcome;
};

// A fresh flow as the host creates it at start: phase welcome, every other
// field empty, and a first challenge over 8 groups.
FlowState new_flow_state(AppPaths paths, std::string own_device_name, std::string server_address);

// Whether a recovery code waits to be written down and proved: present while
// the enrolment shows or checks it, or a new recovery code does.
bool recovery_code_on_show(const FlowState& flow);

}  // namespace lockwren::app
