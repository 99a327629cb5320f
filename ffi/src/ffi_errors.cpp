/*
 * Turns the engine's and the client's errors into the smaller set of kinds that crosses the FFI
 * border. The plain conversion is a fixed table over the SyncError alternatives. The engine
 * conversion puts a session check in front of it, and the client conversion sorts out a few cases
 * before passing the rest to the engine one. Opening a profile has its own variant, because no
 * facade exists to report to and some errors mean something else there. Two helpers check paths
 * and take keys out of secrets.
 */
#include <lockwren/ffi/ffi_errors.hpp>

#include <filesystem>
#include <utility>
#include <variant>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/sync/base/session_errors.hpp>

namespace lockwren::ffi {

namespace {

using Kind = FfiError::Kind;
using sync::SyncError;

// The text is a short fixed code chosen in this file, not the message of the original error, so
// callers can compare it.
FfiError with_text(Kind kind, std::string_view text) { return FfiError{kind, 0, std::string(text)}; }

// The cases are told apart by exact text. The code that raises these errors has to use the same
// constants, or they fall through to "local_state".
FfiError from_storage_text(std::string_view text) {
  if (text == kDamagedProfileText) return {Kind::wrong_kek};
  if (text == kSpoolMissingText) return with_text(Kind::storage, "spool_missing");
  return with_text(Kind::storage, "local_state");
}

bool is_unauthorized(const SyncError& error) {
  const auto* server = error.get_if<SyncError::Server>();
  return server != nullptr && server->kind == "unauthorized";
}

}  // namespace

FfiError ffi_error_from_sync(const SyncError& error) {
  // There is no catch-all overload, so a new SyncError alternative stops the build here until it
  // gets a conversion.
  struct Convert {
    FfiError operator()(const SyncError::Offline&) const { return {Kind::offline}; }
    FfiError operator()(const SyncError::Server& e) const { return ffi_error_from_server_code(e.kind); }
    FfiError operator()(const SyncError::Crypto&) const { return with_text(Kind::internal, "crypto"); }
    FfiError operator()(const SyncError::Integrity&) const { return with_text(Kind::blocked, "tamper"); }
    FfiError operator()(const SyncError::Corrupt&) const { return {Kind::corrupt}; }
    FfiError operator()(const SyncError::KeyChanged&) const { return with_text(Kind::blocked, "key_changed"); }
    FfiError operator()(const SyncError::OwnKeyChanged&) const { return with_text(Kind::blocked, "own_key_changed"); }
    FfiError operator()(const SyncError::NeedsOwnerConfirmation&) const {
      return with_text(Kind::blocked, "needs_owner_confirmation");
    }
    FfiError operator()(const SyncError::ReadOnly&) const { return {Kind::read_only}; }
    FfiError operator()(const SyncError::QuotaFull&) const { return {Kind::quota_full}; }
    FfiError operator()(const SyncError::RotationRequired&) const {
      return with_text(Kind::blocked, "rotation_required");
    }
    FfiError operator()(const SyncError::Unavailable&) const { return {Kind::unavailable}; }
    FfiError operator()(const SyncError::Busy&) const { return {Kind::busy, 0}; }
    FfiError operator()(const SyncError::Blocked&) const { return with_text(Kind::blocked, "blocked"); }
    FfiError operator()(const SyncError::AnchorExpired&) const { return {Kind::anchor_expired}; }
    FfiError operator()(const SyncError::NotFound&) const { return {Kind::not_found}; }
    FfiError operator()(const SyncError::TooLarge&) const { return {Kind::too_large}; }
    FfiError operator()(const SyncError::InvalidName&) const { return {Kind::invalid_name}; }
    FfiError operator()(const SyncError::Storage& e) const { return from_storage_text(e.text); }
    FfiError operator()(const SyncError::Io&) const { return with_text(Kind::storage, "io"); }
    FfiError operator()(const SyncError::Cancelled&) const { return {Kind::cancelled}; }
  };
  return std::visit(Convert{}, error.value());
}

// Not a pure conversion: an "unauthorized" is also reported to the facade as a rejected session
// and comes out as device_revoked. Every other error takes the plain table.
FfiError ffi_error_from_engine(const SyncError& error, EngineFacade& facade) {
  if (is_unauthorized(error)) {
    facade.report_session_rejected();
    return {Kind::device_revoked};
  }
  return ffi_error_from_sync(error);
}

// Both parts have to match, the error kind and the marker inside the message. A chain_rejected for
// another reason gives false and is converted the usual way.
bool is_revoked_writer_rejection(const client::ClientError& error) {
  const auto* api = error.get<client::ClientError::Api>();
  return api != nullptr && api->kind == "chain_rejected" &&
         api->message.find("revoked-device-writer") != std::string::npos;
}

// The revoked writer is tested first, because further down it would be converted like any other
// API error and repair_needed would be lost. Calls that concern no single folder, such as the
// step-up, pass an empty unit.
FfiError ffi_error_from_client(const client::ClientError& error, EngineFacade& facade,
                               const std::optional<sync::Uuid>& unit) {
  if (is_revoked_writer_rejection(error)) return {Kind::repair_needed};
  if (error.get<client::ClientError::Refused>() != nullptr || error.get<client::ClientError::NotTrusted>() != nullptr) {
    return ffi_error_from_action(error);
  }
  return ffi_error_from_engine(sync::sync_error_from_client(error, unit), facade);
}

FfiError ffi_error_from_profile_open(const SyncError& error) {
  if (const auto* crypto = error.get_if<SyncError::Crypto>()) {
    // While opening a profile, the damaged-profile text can arrive as a Crypto error. It gives the
    // same wrong_kek as in from_storage_text; other crypto errors stay internal.
    if (crypto->text == kDamagedProfileText) return {Kind::wrong_kek};
    return with_text(Kind::internal, "crypto");
  }
  // Each storage error becomes "profile" here, whatever its text, so from_storage_text is not
  // reached from this function.
  if (error.get_if<SyncError::Storage>() != nullptr) return with_text(Kind::storage, "profile");
  return ffi_error_from_sync(error);
}

tl::expected<std::string, FfiError> require_absolute_path(std::string_view path) {
  // is_absolute follows the platform's rules: a root directory here, a
  // prefix with a root separator on Windows.
  if (path.empty() || !std::filesystem::path(path).is_absolute()) {
    return tl::unexpected(with_text(Kind::storage, "path"));
  }
  return std::string(path);
}

std::optional<core::Key32> key32_from_secret(core::SecretBytes secret) {
  std::optional<core::Key32> key;
  // The key is taken before the wipe below, which would otherwise leave nothing to read. A secret
  // of any other length gives an empty result, and it is wiped all the same.
  if (secret.size() == core::Key32::kSize) key = core::Key32::from(secret.view());
  // The allocator zeroes the whole allocation, spare capacity included, on release.
  secret.wipe();
  return key;
}

}  // namespace lockwren::ffi
