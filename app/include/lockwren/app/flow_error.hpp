#pragma once
// The error of the flow steps and page commands, and the result texts the
// flow shows. The facade's own errors keep their texts in user_error_text
// (client/account/ffi_error.hpp); flow_error_text hands them on.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::app {

struct FlowError {
  enum class Kind : std::uint8_t {
    password_too_short,
    passwords_differ,
    fields_empty,
    link_missing,
    code_format,
    not_now,
    invitation_used,  // text: the unfinished account's address
    already_signed_in,
    passkey_login,
    too_long,
    enrolment_unfinished,
    passkey_account,
    recovery_code_format,
    password_changed_unsaved,
  };
  // The flow's own kind, or an engine error.
  std::variant<Kind, client::account::FfiError> error;
  std::string text;

  FlowError(Kind kind, std::string payload = {}) : error(kind), text(std::move(payload)) {}  // NOLINT
  FlowError(client::account::FfiError engine) : error(std::move(engine)) {}                  // NOLINT
};

std::string flow_error_text(const FlowError& error);

inline constexpr std::string_view kUnsentBackupText =
    "Een reservekopie van wat nog niet verstuurd was, staat in de map Lockwren-niet-verstuurd naast de gegevens van "
    "Lockwren.";

// The hint after a completed sign-out; backup_made adds where the unsent
// changes were kept.
std::string signed_out_text(bool backup_made);

// What stays unfinished after another device was signed out: a = folders
// where closing it off is not done, b = folders where the owner must confirm.
std::optional<std::string> revoke_result_text(std::size_t a, std::size_t b);

}  // namespace lockwren::app
