#pragma once
// The facade's error (FfiError): the one error the application and the
// provider receive, with its snake_case kind names and the conversions that
// need nothing above the client library (server codes, account errors, the
// errors of sharing, link and device actions). The conversions of engine
// errors live with the facade (lockwren/ffi/ffi_errors.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/errors/client_error.hpp>

namespace lockwren::client::account {

// 41 kinds in a fixed order: the application picks its texts and its coarse
// classes by kind, so order and set are part of the facade's interface. The
// texts carried are machine words, never sentences.
struct FfiError {
  enum class Kind : std::uint8_t {
    offline,
    unavailable,
    not_logged_in,
    wrong_password,
    wrong_code,
    rate_limited,  // number: seconds to wait
    device_revoked,
    other_account,
    old_password_needed,
    password_too_short,
    invalid_invitation,
    needs_confirmation,  // text: the owner's key fingerprint; flag: the client's flag byte
    blocked,             // text: the reason
    read_only,
    quota_full,
    busy,  // number: changes still waiting to be sent; 0 when not known
    not_found,
    invalid_name,
    too_large,
    corrupt,
    anchor_expired,
    cancelled,
    storage,   // text: the detail
    internal,  // text: the detail
    enrollment_spent,
    step_up_required,
    wrong_kek,
    not_shareable,
    not_owner,
    not_member,
    already_member,
    unknown_contact,
    share_with_self,
    owner_cannot_leave,
    not_editor,
    app_keys_active,
    member_deleted,
    invalid_expiry,
    this_device,
    repair_needed,
    recovery_refused,
  };
  static constexpr std::size_t kKindCount = 41;

  FfiError() = default;
  FfiError(Kind k, std::uint64_t n = 0, std::string t = {}, std::uint8_t f = 0)  // NOLINT: implicit on purpose
      : kind(k), number(n), text(std::move(t)), flag(f) {}

  Kind kind = Kind::internal;
  std::uint64_t number = 0;  // rate_limited: seconds; busy: changes not yet sent (0: another process's lease)
  std::string text;          // needs_confirmation: its text; blocked: reason; storage, internal: detail
  std::uint8_t flag = 0;     // needs_confirmation: the flag byte
  friend bool operator==(const FfiError&, const FfiError&) = default;
};

FfiError ffi_storage_error(std::string_view detail);
FfiError ffi_internal_error(std::string_view detail);

std::string_view ffi_error_kind_name(FfiError::Kind kind);

// "not_found", "read_only", "unauthorized" (not_logged_in), "quota_exceeded",
// "step_up_required", "too_many_attempts" (900 s), "rotation_required"
// (blocked); any other kind is internal "server".
FfiError ffi_error_from_server_code(std::string_view server_kind);

// By the account error's kind: the same kind where the facade has one,
// protocol as internal "protocol", profile as wrong_kek for a damaged
// profile and storage "profile" otherwise, server by its server kind.
FfiError ffi_error_from_account(const AccountFailure& failure);

// A ClientError of a sharing, link or device action: refused by its message
// (action_error_kind), not trusted as needs_confirmation with its fingerprint
// and flag, the others by their variant; an api error by its server code.
FfiError ffi_error_from_action(const ClientError& error);

// The kind a refused action message names: whole texts first, then the
// link-password text, the three endings, the two beginnings; none for a text
// that is none of the actions' messages.
std::optional<FfiError::Kind> action_error_kind(std::string_view message);

// The sentence shown for the error.
std::string user_error_text(const FfiError& error);

// "Er staat nog 1 wijziging klaar ..." / "Er staan nog {n} wijzigingen ...",
// then the sentence that offers the choice.
std::string sign_out_question_text(std::uint64_t count);

}  // namespace lockwren::client::account
