#pragma once
// The success replies of the account calls: login steps, device registration,
// authenticator enrolment, account invitations and recovery. Tokens are kept
// exactly as given, in SecretStrings, which wipe themselves; such a reply is
// read with request_secret_json. The one-field replies are each a record R in
// a namespace named after the call (prelogin::R, ...).
#include <optional>
#include <string>
#include <vector>

#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::wire {

namespace prelogin {
struct R {
  core::Bytes kdf_params;  // the account's KdfParams encoding, unchecked here
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace prelogin

namespace invitations_accept {
struct R {
  core::SecretString enrollment_token;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace invitations_accept

namespace recovery_start {
struct R {
  core::SecretString recovery_token;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace recovery_start

namespace recovery_complete {
struct R {
  core::SecretString enrollment_token;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace recovery_complete

// The account as the server keeps it; only inside the two replies below.
struct AccountInfo {
  Uuid user_id{};
  core::Bytes account_public_keys;
  core::Bytes wrapped_account_secret;
  core::Bytes kdf_params;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct DeviceSetupResponse {
  core::SecretString device_token;
  AccountInfo account;
  friend bool operator==(const DeviceSetupResponse&, const DeviceSetupResponse&) = default;
};

struct SessionResponse {
  core::SecretString access_token;  // wipes itself, as the refresh token
  core::SecretString refresh_token;
  AccountInfo account;
  friend bool operator==(const SessionResponse&, const SessionResponse&) = default;
};

struct PasswordResponse {
  core::SecretString challenge_token;
  std::vector<std::string> factors;
  std::optional<JsonValue> webauthn_options;  // held whole; null gives none
  friend bool operator==(const PasswordResponse&, const PasswordResponse&) = default;
};

struct RecoverySecondFactorResponse {
  Uuid user_id{};
  core::Bytes wrapped_recovery_secret;
  core::SecretString reset_token;
  friend bool operator==(const RecoverySecondFactorResponse&, const RecoverySecondFactorResponse&) = default;
};

struct TotpEnrollStart {
  core::SecretString registration_token;
  core::SecretString otpauth_uri;  // holds the authenticator's secret
  friend bool operator==(const TotpEnrollStart&, const TotpEnrollStart&) = default;
};

struct InvitationInfo {
  Uuid user_id{};
  std::string email;
  std::string role;
  friend bool operator==(const InvitationInfo&, const InvitationInfo&) = default;
};

#define LOCKWREN_WIRE_RECORD(T)      \
  template <>                        \
  struct WireRecord<T> {             \
    static const RecordSpec& spec(); \
  }
LOCKWREN_WIRE_RECORD(prelogin::R);
LOCKWREN_WIRE_RECORD(invitations_accept::R);
LOCKWREN_WIRE_RECORD(recovery_start::R);
LOCKWREN_WIRE_RECORD(recovery_complete::R);
LOCKWREN_WIRE_RECORD(AccountInfo);
LOCKWREN_WIRE_RECORD(DeviceSetupResponse);
LOCKWREN_WIRE_RECORD(SessionResponse);
LOCKWREN_WIRE_RECORD(PasswordResponse);
LOCKWREN_WIRE_RECORD(RecoverySecondFactorResponse);
LOCKWREN_WIRE_RECORD(TotpEnrollStart);
LOCKWREN_WIRE_RECORD(InvitationInfo);
#undef LOCKWREN_WIRE_RECORD

}  // namespace lockwren::client::wire
