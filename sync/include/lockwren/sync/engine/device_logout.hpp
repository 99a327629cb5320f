#pragma once
// Signing this device out: unsent work checked, the session renewed and
// ended at the server, then under the profile lock the local database with
// its spool removed and the login profile written back. The profile, the
// device's writer key and certificate, its known heads and root folder stay;
// so do the pins of the local database, carried into the profile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/account/profile_reload.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/sync/base/sync_error.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::sync {

struct LogoutError {
  enum class Kind : std::uint8_t {
    busy,           // `count` unsent changes; 0: another process holds a lease
    kek_length,     // the key is not 32 bytes
    path,           // a path is not absolute
    not_logged_in,  // no login profile
    wrong_kek,      // the profile does not open with the key
    profile,        // the profile cannot be read, locked or written
    storage,        // the local state cannot be read or removed
    blocking,       // a blocking step did not return
    action,         // renewal or logout at the server failed: `source`
  };
  Kind kind;
  std::uint64_t count = 0;
  std::optional<client::ClientError> source;
  std::optional<SyncError> storage;
};
using LogoutResult = tl::expected<void, LogoutError>;

// Blocking. Without discard_unsent: unsent changes (outbox states 1 to 3,
// and state 6 with a spool file) refuse with their number, then a running
// lease with 0; with it only a running lease refuses. No database: nothing to
// check. With discard_unsent a database that is not one, or corrupt, passes.
LogoutResult check_unsent_work(const std::filesystem::path& db_path, bool discard_unsent);

// Blocking, under the profile lock: unsent work checked again, the stored
// profile read again and merged into secrets (refused when it is another
// login's or no longer opens with the key, so a password change or token
// renewal written by another process meanwhile is never overwritten), the
// database's pins carried over, the local state removed, the profile written.
LogoutResult wipe_local_account(const std::filesystem::path& db_path, client::ProfileSecrets secrets,
                                client::ProfileContext binding, bool discard_unsent);

// Blocking, under the profile lock: the sign-out that takes the login
// profile along. Unsent work checked again, the local state removed, then
// "profiel.json" (one already gone counts as removed); no pins are kept.
LogoutResult remove_local_account(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                                  bool discard_unsent);

boost::asio::awaitable<LogoutResult> logout_device(boost::asio::thread_pool& pool, std::filesystem::path data_dir,
                                                   std::filesystem::path db_path, core::SecretBytes kek,
                                                   bool discard_unsent, bool remove_profile = false);

}  // namespace lockwren::sync
