/*
 * Opens the engine, logs the device out and counts unsent work, with a translation from the sync
 * layer's errors to FfiError for each of the two error types. open_engine wraps the opened engine
 * in an EngineFacade, through which the host makes its further calls. Logging out and counting
 * take paths instead, so they need no facade.
 */
#include <lockwren/ffi/engine_open.hpp>

#include <utility>

#include <lockwren/client/blocking.hpp>
#include <lockwren/ffi/ffi_errors.hpp>

namespace lockwren::ffi {

using Kind = FfiError::Kind;

// Where an error carries a nested cause, that cause is converted in its place. If the kind
// promises a cause but none is present, the case breaks out of the switch and ends in the general
// internal error below.
FfiError ffi_error_from_engine_open(const sync::EngineOpenError& error) {
  using K = sync::EngineOpenError::Kind;
  switch (error.kind) {
    case K::internal: return FfiError{Kind::internal, 0, error.detail};
    case K::storage: return FfiError{Kind::storage, 0, error.detail};
    case K::not_logged_in: return FfiError{Kind::not_logged_in};
    case K::action:
      if (error.action) return ffi_error_from_action(*error.action);
      break;
    case K::engine:
      if (!error.error) break;
      // A profile that does not open with the key is the one engine error
      // the host must tell apart: it asks for the password again.
      if (const auto* crypto = error.error->get_if<sync::SyncError::Crypto>();
          crypto != nullptr && crypto->text == kDamagedProfileText) {
        // Recognised by the exact text, so kDamagedProfileText must stay the text the engine
        // reports. A Crypto error with other words takes the general conversion, and the host
        // would not ask for the password again.
        return FfiError{Kind::wrong_kek};
      }
      return ffi_error_from_sync(*error.error);
  }
  return ffi_internal_error("engine_open");
}

boost::asio::awaitable<FfiResult<std::shared_ptr<EngineFacade>>> open_engine(client::Runtime& runtime,
                                                                             sync::EngineOptions options,
                                                                             core::SecretBytes kek) {
  auto opened = co_await sync::open_engine(runtime, std::move(options), std::move(kek));
  if (!opened) co_return tl::unexpected(ffi_error_from_engine_open(opened.error()));
  // The facade is given the same runtime, on which item_versions later blocks, so the runtime has
  // to stay alive as long as the facade is used.
  co_return std::make_shared<EngineFacade>(runtime, std::move(*opened));
}

FfiError ffi_error_from_logout(const sync::LogoutError& error) {
  using K = sync::LogoutError::Kind;
  switch (error.kind) {
    // The count travels with the error, so the host can say how much unsent work holds up the
    // logout.
    case K::busy: return FfiError{Kind::busy, error.count};
    case K::kek_length: return ffi_internal_error("kek_length");
    case K::path: return ffi_storage_error("path");
    case K::not_logged_in: return FfiError{Kind::not_logged_in};
    case K::wrong_kek: return FfiError{Kind::wrong_kek};
    case K::profile: return ffi_storage_error("profile");
    case K::storage:
      // The underlying store error says more than the fixed "local_state" text, which is the
      // fallback when there is none.
      if (error.storage) return ffi_error_from_sync(*error.storage);
      return ffi_storage_error("local_state");
    case K::blocking: return ffi_internal_error("blocking");
    case K::action:
      if (error.source) return ffi_error_from_action(*error.source);
      break;
  }
  return ffi_internal_error("logout");
}

boost::asio::awaitable<FfiResult<void>> logout_device(client::Runtime& runtime, std::string data_dir,
                                                      std::string database_path, core::SecretBytes kek,
                                                      bool discard_unsent) {
  // discard_unsent is passed on as given. Without it, work that was not sent can come back as the
  // busy error.
  auto done = co_await sync::logout_device(runtime.blocking_pool(), std::move(data_dir), std::move(database_path),
                                           std::move(kek), discard_unsent);
  if (!done) co_return tl::unexpected(ffi_error_from_logout(done.error()));
  co_return FfiResult<void>{};
}

boost::asio::awaitable<FfiResult<std::uint64_t>> unsent_work_count(client::Runtime& runtime,
                                                                   std::filesystem::path database_path) {
  // The lambda owns the path, so it does not depend on the parameter while it runs on another
  // thread.
  auto check = [path = std::move(database_path)] { return sync::check_unsent_work(path, false); };
  auto checked = co_await client::run_blocking(runtime, check);
  // Two results are nested: the outer one tells whether the blocking job ran, the inner one what
  // the check found.
  if (!checked) co_return tl::unexpected(ffi_internal_error("blocking"));
  if (*checked) co_return std::uint64_t{0};
  const sync::LogoutError& error = checked->error();
  // For this call busy is an answer and not a failure: a check that ends in busy with count 3
  // returns 3, and one that succeeds returned 0 above. The other kinds are converted as for a
  // logout.
  if (error.kind == sync::LogoutError::Kind::busy) co_return error.count;
  co_return tl::unexpected(ffi_error_from_logout(error));
}

}  // namespace lockwren::ffi
