/*
 * Describes the JSON shape of replies about accounts, sign-in, recovery and invitations as
 * constant tables. Each table ties a JSON key to a struct member, and the generic code in the wire
 * namespace works from the table, so no record has its own conversion code. write_value walks the
 * fields from top to bottom, so the order here is the order of keys in the output. Replies with
 * one field share one_field_spec, and the others spell out their tables.
 */
#include <lockwren/client/wire/account_replies.hpp>

namespace lockwren::client::wire {
using enum Presence;

const RecordSpec& WireRecord<prelogin::R>::spec() {
  return one_field_spec<&prelogin::R::kdf_params>("R", "kdf_params");
}
const RecordSpec& WireRecord<invitations_accept::R>::spec() {
  return one_field_spec<&invitations_accept::R::enrollment_token>("R", "enrollment_token");
}
const RecordSpec& WireRecord<recovery_start::R>::spec() {
  return one_field_spec<&recovery_start::R::recovery_token>("R", "recovery_token");
}
const RecordSpec& WireRecord<recovery_complete::R>::spec() {
  return one_field_spec<&recovery_complete::R::enrollment_token>("R", "enrollment_token");
}

const RecordSpec& WireRecord<AccountInfo>::spec() {
  // The table and the spec are static, so the reference handed back stays valid after the call and
  // every call returns the same object.
  static constexpr FieldSpec fields[] = {
      field<&AccountInfo::user_id>("user_id"),
      field<&AccountInfo::account_public_keys>("account_public_keys"),
      field<&AccountInfo::wrapped_account_secret>("wrapped_account_secret"),
      field<&AccountInfo::kdf_params>("kdf_params"),
  };
  static constexpr RecordSpec spec{"AccountInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<DeviceSetupResponse>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&DeviceSetupResponse::device_token>("device_token"),
      field<&DeviceSetupResponse::account>("account"),
  };
  // The flag is set on this outer record; the spec of AccountInfo above sets none of its own. A
  // new reply that carries a token needs the flag set here by hand, as nothing in the table
  // derives it from the fields.
  static constexpr RecordSpec spec{.name = "DeviceSetupResponse", .fields = fields, .holds_secrets = true};
  return spec;
}

const RecordSpec& WireRecord<SessionResponse>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&SessionResponse::access_token>("access_token"),
      field<&SessionResponse::refresh_token>("refresh_token"),
      field<&SessionResponse::account>("account"),
  };
  static constexpr RecordSpec spec{.name = "SessionResponse", .fields = fields, .holds_secrets = true};
  return spec;
}

const RecordSpec& WireRecord<PasswordResponse>::spec() {
  // webauthn_options is the one field here marked as possibly missing; the other two carry no such
  // mark. write_value does not look at the mark and writes the key in any case.
  static constexpr FieldSpec fields[] = {
      field<&PasswordResponse::challenge_token>("challenge_token"),
      field<&PasswordResponse::factors>("factors"),
      field<&PasswordResponse::webauthn_options>("webauthn_options", may_be_absent),
  };
  static constexpr RecordSpec spec{.name = "PasswordResponse", .fields = fields, .holds_secrets = true};
  return spec;
}

const RecordSpec& WireRecord<RecoverySecondFactorResponse>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&RecoverySecondFactorResponse::user_id>("user_id"),
      field<&RecoverySecondFactorResponse::wrapped_recovery_secret>("wrapped_recovery_secret"),
      field<&RecoverySecondFactorResponse::reset_token>("reset_token"),
  };
  static constexpr RecordSpec spec{.name = "RecoverySecondFactorResponse", .fields = fields, .holds_secrets = true};
  return spec;
}

const RecordSpec& WireRecord<TotpEnrollStart>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&TotpEnrollStart::registration_token>("registration_token"),
      field<&TotpEnrollStart::otpauth_uri>("otpauth_uri"),
  };
  static constexpr RecordSpec spec{.name = "TotpEnrollStart", .fields = fields, .holds_secrets = true};
  return spec;
}

const RecordSpec& WireRecord<InvitationInfo>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&InvitationInfo::user_id>("user_id"),
      field<&InvitationInfo::email>("email"),
      field<&InvitationInfo::role>("role"),
  };
  static constexpr RecordSpec spec{"InvitationInfo", fields};
  return spec;
}

}  // namespace lockwren::client::wire
