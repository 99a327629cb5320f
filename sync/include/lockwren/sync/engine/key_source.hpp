#pragma once
// KeySource ("sleutelbron"): the named secrets the engine asks for when it
// needs them, instead of holding the login profile's secrets itself.
//   "account-kek"             the 32-byte key-encryption key (memory only)
//   "wrapped-account-secret"  the profile's wrapped account secret
//   "writer-secret"           this device's 32-byte writer seed (sealed part)
//   "writer-cert"             this device's writer certificate (sealed part)
//   "access-token"            the session's tokens (sealed part); the only
//   "refresh-token"           items that may be written or cleared
// read gives none for an absent or empty item and for any other name. Every
// operation blocks (profile lock, file I/O): call it on the blocking pool.
// Returned bytes are wiping buffers.
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include <lockwren/client/async_mutex.hpp>

#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>

#include <lockwren/sync/base/sync_error.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kAccountKekItem = "account-kek";
inline constexpr std::string_view kWrappedAccountSecretItem = "wrapped-account-secret";
inline constexpr std::string_view kWriterSecretItem = "writer-secret";
inline constexpr std::string_view kWriterCertItem = "writer-cert";
inline constexpr std::string_view kAccessTokenItem = "access-token";
inline constexpr std::string_view kRefreshTokenItem = "refresh-token";

class KeySource {
 public:
  using ReadResult = tl::expected<std::optional<core::SecretBytes>, SyncError>;

  virtual ~KeySource() = default;
  virtual ReadResult read(std::string_view name) = 0;
  // The item when the source can give it without waiting for anyone (for
  // ProfileKeys: the access token while the profile file is the one it last
  // read); none when read() must run. Blocks for a moment (a stat) at most:
  // it runs on the thread that makes the request, an async worker too.
  virtual std::optional<ReadResult> read_at_once(std::string_view) { return std::nullopt; }
  virtual tl::expected<void, SyncError> write(std::string_view name, core::ByteView value) = 0;
  virtual tl::expected<void, SyncError> clear(std::string_view name) = 0;
  // A refresh that read "refresh-token" and will not go on (its task was
  // dropped) lets go of what that read kept for it; see ProfileKeys.
  virtual void abandon_refresh() noexcept {}

  // Reads that may wait (read() after read_at_once gave none) queue here, so
  // that one of them at a time waits on a thread of the blocking pool and
  // the others wait as suspended tasks. One source per process and profile
  // (share_profile_keys) gives one such waiter per process.
  client::AsyncMutex& waiting_reads() { return waiting_reads_; }

 private:
  client::AsyncMutex waiting_reads_;
};

// Opens the account secret with "account-kek" and "wrapped-account-secret".
tl::expected<core::AccountSecret, SyncError> open_account_secret_from_key_source(KeySource& keys, const Uuid& user_id);

}  // namespace lockwren::sync
