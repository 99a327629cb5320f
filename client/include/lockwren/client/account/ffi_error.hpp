#pragma once
// The facade's error (FfiError) as far as the account operations give it or
// pass it on: the kinds they meet, with the facade's snake_case names, the
// conversions from account errors and server kinds, and the Dutch sentence
// the application shows for each kind. The facade's whole list of kinds and
// its conversions of engine and sharing errors are the facade's to add.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <lockwren/client/account/account_error.hpp>

namespace lockwren::client::account {

struct FfiError {
  enum class Kind : std::uint8_t {
    offline,
    unavailable,
    not_logged_in,
    wrong_password,
    wrong_code,
    rate_limited,
    device_revoked,
    other_account,
    old_password_needed,
    password_too_short,
    invalid_invitation,
    enrollment_spent,
    recovery_refused,
    needs_confirmation,
    blocked,
    busy,
    not_found,
    read_only,
    quota_full,
    step_up_required,
    storage,
    internal,
    wrong_kek,
    repair_needed,
    this_device,
  };
  FfiError() = default;
  FfiError(Kind k, std::uint64_t n = 0, std::string t = {})  // NOLINT: implicit on purpose
      : kind(k), number(n), text(std::move(t)) {}

  Kind kind = Kind::internal;
  std::uint64_t number = 0;  // rate_limited: seconds; busy: changes not yet sent (0: another process's lease)
  std::string text;          // needs_confirmation: its text; blocked: reason; storage, internal: detail
  friend bool operator==(const FfiError&, const FfiError&) = default;
};

std::string_view ffi_error_kind_name(FfiError::Kind kind);

// "not_found", "read_only", "unauthorized" (not_logged_in), "quota_exceeded",
// "step_up_required", "too_many_attempts" (900 s), "rotation_required"
// (blocked); any other kind is internal "server".
FfiError ffi_error_from_server_code(std::string_view server_kind);

// By the account error's kind: the same kind where the facade has one,
// protocol as internal "protocol", profile as wrong_kek for a damaged
// profile and storage "profile" otherwise, server by its server kind.
FfiError ffi_error_from_account(const AccountFailure& failure);

// The sentence shown for the error.
std::string user_error_text(const FfiError& error);

// "Er staat nog 1 wijziging klaar ..." / "Er staan nog {n} wijzigingen ...",
// then the sentence that offers the choice.
std::string sign_out_question_text(std::uint64_t count);

}  // namespace lockwren::client::account
