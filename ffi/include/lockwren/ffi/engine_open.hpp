#pragma once
// The facade's account operations that stand outside a running engine:
// opening the engine behind a facade, and signing this device out after the
// engine has been stopped. Both run on the runtime's io_context; their
// blocking steps go to the runtime's blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/sync/engine/device_logout.hpp>
#include <lockwren/sync/engine/engine.hpp>

namespace lockwren::ffi {

// internal and storage with their detail, not_logged_in, an action error as
// such; an engine error as ffi_error_from_sync, except that a profile that
// does not open with the key is wrong_kek.
FfiError ffi_error_from_engine_open(const sync::EngineOpenError& error);

// Opens the engine (sync::open_engine: the key taken over and wiped whatever
// the outcome) and wraps it in a new facade on the same runtime.
boost::asio::awaitable<FfiResult<std::shared_ptr<EngineFacade>>> open_engine(client::Runtime& runtime,
                                                                             sync::EngineOptions options,
                                                                             core::SecretBytes kek);

// busy with its count, internal "kek_length" and "blocking", storage "path"
// and "profile", not_logged_in, wrong_kek; a storage failure of the local
// state as ffi_error_from_sync; a renewal or logout failure at the server as
// ffi_error_from_action.
FfiError ffi_error_from_logout(const sync::LogoutError& error);

// Signs this device out (sync::logout_device): unsent work refuses with busy
// and its count unless discard_unsent; the session is renewed and ended at
// the server; the local database with its spool is removed and the profile
// written back under the profile lock. The key is wiped whatever the outcome.
boost::asio::awaitable<FfiResult<void>> logout_device(client::Runtime& runtime, std::string data_dir,
                                                      std::string database_path, core::SecretBytes kek,
                                                      bool discard_unsent);

// The number of unsent changes in the local state of a stopped engine
// (sync::check_unsent_work; no key needed): 0 without a database, or while
// only another process's lease is held. A database that cannot be read is
// an error as ffi_error_from_logout gives it.
boost::asio::awaitable<FfiResult<std::uint64_t>> unsent_work_count(client::Runtime& runtime,
                                                                   std::filesystem::path database_path);

}  // namespace lockwren::ffi
