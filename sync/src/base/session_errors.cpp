/*
 * Translates errors of the client, the standard library and the core into SyncError, so that later
 * code deals with one error type. Client errors are sorted by their variant alternative, and Api
 * errors go on to sync_error_from_server_kind.
 */
#include <lockwren/sync/base/session_errors.hpp>

#include <system_error>
#include <variant>

#include <lockwren/core/overloaded.hpp>

namespace lockwren::sync {

namespace {

// A Refused error is sorted by its wording alone, so this prefix and the suffix below must keep
// matching the client's texts; otherwise a local failure turns into a Server error.
constexpr std::string_view kLocalPrefix = "Kon ";
constexpr std::string_view kExistsSuffix = "bestaat al; er is niets overschreven.";

}  // namespace

SyncError sync_error_from_client(client::ClientError error, const std::optional<Uuid>& folder) {
  using C = client::ClientError;
  return std::visit(
      core::Overloaded{
          [](C::Refused& e) -> SyncError {
            // The prefix is tested first, so a text that matches both keeps its own words.
            if (e.text.starts_with(kLocalPrefix)) return SyncError::Io{std::move(e.text)};
            if (e.text.ends_with(kExistsSuffix)) return io_error_from_kind(IoErrorKind::AlreadyExists);
            return SyncError::Server{"user", std::move(e.text)};
          },
          [](C::WrongPassword&) -> SyncError {
            return SyncError::Crypto{"Het wachtwoord klopt niet; het account opent niet."};
          },
          [](C::DamagedProfile&) -> SyncError {
            return SyncError::Storage{"Het profiel is beschadigd of aangepast; log opnieuw in."};
          },
          [&](C::NotTrusted& e) -> SyncError {
            // Without a folder the error carries a default Uuid.
            return SyncError::NeedsOwnerConfirmation{std::move(e.fingerprint), folder.value_or(Uuid{}), e.user_id};
          },
          [](C::KeyChanged& e) -> SyncError { return SyncError::KeyChanged{e.user_id}; },
          [](C::Integrity& e) -> SyncError {
            return SyncError::Integrity{BlockKind{BlockKind::Other{std::move(e.text)}}};
          },
          [](C::Transport& e) -> SyncError { return SyncError::Offline{std::move(e.text)}; },
          [&](C::Api& e) -> SyncError { return sync_error_from_server_kind(e.kind, e.message, folder); },
      },
      error.value());
}

SyncError sync_error_from_io(const std::error_code& error) {
  // Values in these two categories are read as errno numbers. Another category numbers its errors
  // its own way, so its value is not looked up.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return io_error_from_errno(error.value());
  }
  return io_error_from_kind(IoErrorKind::Other);
}

SyncError sync_crypto_error(const core::CoreError& error) {
  return SyncError::Crypto{"Cryptografische controle mislukt: " + core::display(error) + "."};
}

}  // namespace lockwren::sync
