#pragma once
// The conversions of the engine's errors into the facade's FfiError, and the
// two small checks applied to values that cross the facade. The conversions
// that need nothing above the client library (server codes, account and
// action errors) are beside FfiError itself.
//
// A server "unauthorized" met by a session-checked operation is reported once
// per facade (EngineFacade::report_session_rejected) and becomes
// device_revoked; through the plain forms it stays not_logged_in.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::ffi {

using client::account::ffi_error_from_account;
using client::account::ffi_error_from_action;
using client::account::ffi_error_from_server_code;
using client::account::ffi_internal_error;
using client::account::ffi_storage_error;
using client::account::FfiError;

class EngineFacade;

// The damaged-profile sentence and the missing-spool sentence, compared whole.
inline constexpr std::string_view kDamagedProfileText = "Het profiel is beschadigd of aangepast; log opnieuw in.";
inline constexpr std::string_view kSpoolMissingText = "Het spoolbestand van deze opdracht ontbreekt op dit systeem.";

FfiError ffi_error_from_sync(const sync::SyncError& error);
// As ffi_error_from_sync, after the session check.
FfiError ffi_error_from_engine(const sync::SyncError& error, EngineFacade& facade);
// A client error met while the engine worked on a unit: a revoked-writer
// rejection is repair_needed; refused and not trusted go as action errors;
// the rest through the engine's kinds, with the session check.
FfiError ffi_error_from_client(const client::ClientError& error, EngineFacade& facade,
                               const std::optional<sync::Uuid>& unit);
// An api error of kind "chain_rejected" whose message names
// "revoked-device-writer" anywhere.
bool is_revoked_writer_rejection(const client::ClientError& error);

// An error of opening the login profile for the engine.
FfiError ffi_error_from_profile_open(const sync::SyncError& error);

// An owned copy of an absolute path (a rooted path on this platform); any
// other text is storage "path".
tl::expected<std::string, FfiError> require_absolute_path(std::string_view path);

// Exactly 32 bytes give a key; the buffer is wiped either way.
std::optional<core::Key32> key32_from_secret(core::SecretBytes secret);

}  // namespace lockwren::ffi
