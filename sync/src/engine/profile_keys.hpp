#pragma once
// ProfileKeys: the engine's state of the login profile, shared by its key
// source and the session's backend (ProfileKeysApi). It holds the data
// directory, the key-encryption key, the login's user and writer ids, the
// profile lock while a token refresh holds it (the lock slot), and a one-shot
// cache of the two tokens the last refresh stored, so that the session's
// following writes of the same values write nothing.
//
// Locking: within the process the slot mutex serialises every profile read
// and write of this object (taken before the cache mutex; store_token lets go
// of the cache mutex before it takes the slot); between processes the
// profile lock does, tried every 50 ms up to the lock wait (150 s, measured
// on the monotonic clock). The access token, read before every request, is
// answered without the lock while the profile file has not changed since the
// last read under it (its stamp: inode, size, modification time), so the
// token reads wait for another process's lock only when there is something
// new to read. A read of "refresh-token" that finds a token keeps
// the profile lock it took in the slot, so the refresh that follows runs
// under it; the refresh lets go of it (end_refresh), and so does
// abandon_refresh when that refresh will not come.
//
// Every operation blocks; run it on the blocking pool.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <lockwren/client/account/profile.hpp>
#include <lockwren/client/account/profile_store.hpp>

#include <lockwren/sync/engine/key_source.hpp>

namespace lockwren::sync {

inline constexpr auto kProfileLockWait = std::chrono::seconds(150);
inline constexpr auto kProfileLockRetry = std::chrono::milliseconds(50);

enum class TokenKind { access, refresh };

// A token pair as a refresh stored or found it; wiped when dropped.
struct StoredTokens {
  core::SecretString access_token;
  core::SecretString refresh_token;
  StoredTokens() = default;
  StoredTokens(std::string_view access, std::string_view refresh) : access_token(access), refresh_token(refresh) {}
  StoredTokens(const StoredTokens&) = default;
  StoredTokens& operator=(const StoredTokens&) = default;
  ~StoredTokens() {
    client::wipe_text(access_token);
    client::wipe_text(refresh_token);
  }
};

class ProfileKeys final : public KeySource {
 public:
  struct Opened;
  // open_profile_keys: reads the profile and proves that kek opens it.
  // No profile: storage "Er staat geen profiel; log eerst in."; a sealed part
  // that does not open: crypto with the damaged-profile sentence. kek is
  // taken over (and wiped when the opening fails).
  static tl::expected<Opened, SyncError> open(std::filesystem::path data_dir, core::Key32 kek,
                                              std::chrono::milliseconds lock_wait = kProfileLockWait);

  ~ProfileKeys() override;

  const std::filesystem::path& data_dir() const { return dir_; }
  const core::Key32& kek() const { return kek_; }

  // The pinned account keys of the profile (no lock, no login check).
  tl::expected<std::map<client::ProfileId, client::Pin>, SyncError> read_profile_pins() const;

  // The profile lock within the lock wait; storage "De lokale toestand is
  // niet te lezen of te schrijven (profielslot bezet)." when it stays taken.
  tl::expected<client::ProfileLock, SyncError> lock_profile() const;

  struct LoginProfile {
    client::Profile profile;
    client::ProfileSecrets secrets;
  };
  // The profile with its opened secrets; another login's profile, a missing
  // or damaged one are storage errors. The caller holds the lock.
  tl::expected<LoginProfile, SyncError> read_profile_for_login() const;
  // The same from the file's text as read (none: no profile); needs no lock.
  tl::expected<LoginProfile, SyncError> login_profile_from(const std::optional<std::string>& text) const;

  // Replaces the given tokens in the profile; the caller holds the lock.
  tl::expected<void, SyncError> write_profile_tokens(
      std::span<const std::pair<TokenKind, std::string_view>> tokens) const;

  // What the key source's write does: a value the last refresh cached is
  // skipped once; otherwise written under the held or a fresh lock.
  tl::expected<void, SyncError> store_token(TokenKind kind, std::string_view value);

  // Refresh support for ProfileKeysApi. take_over_stored_pair: when the slot
  // holds the profile lock and the profile holds an access token other than
  // current together with a refresh token, caches that pair, lets go of the
  // lock and returns it; otherwise none and the lock stays as it was.
  std::optional<StoredTokens> take_over_stored_pair(const std::optional<std::string_view>& current);
  // Ends a refresh: stores the pair when given (under the held lock, or a
  // fresh one), caches it when written, and lets go of the held lock.
  // Failures are dropped: the session's own writes report them.
  void end_refresh(const std::optional<StoredTokens>& pair);

  // KeySource. read_at_once gives the access token without the profile
  // lock while "profiel.json" is the very file that the last read under the
  // lock found it in (same stamp); read() answers so too before it waits.
  tl::expected<std::optional<core::SecretBytes>, SyncError> read(std::string_view name) override;
  std::optional<ReadResult> read_at_once(std::string_view name) override;
  tl::expected<void, SyncError> write(std::string_view name, core::ByteView value) override;
  tl::expected<void, SyncError> clear(std::string_view name) override;
  void abandon_refresh() noexcept override;

  // Whether the slot holds the profile lock now (for tests and diagnostics).
  bool holds_profile_lock() const;

 private:
  ProfileKeys(std::filesystem::path dir, core::Key32 kek, const client::ProfileId& user_id,
              const client::ProfileId& writer_id, std::chrono::milliseconds lock_wait);

  tl::expected<void, SyncError> write_tokens_locked(std::span<const std::pair<TokenKind, std::string_view>> tokens);
  // lock_profile on the kept handle of "profiel.lock"; under the slot mutex.
  tl::expected<client::ProfileLock, SyncError> lock_in_slot();

  std::filesystem::path dir_;
  std::chrono::milliseconds lock_wait_;
  core::Key32 kek_;
  client::ProfileId user_id_{};
  client::ProfileId writer_id_{};

  mutable std::mutex slot_mutex_;
  client::ProfileLockFile lock_file_;  // used under the slot mutex; outlives kept_lock_
  std::optional<client::ProfileLock> kept_lock_;
  bool drop_next_keep_ = false;  // abandon_refresh came before the read it undoes

  // The access token as the profile file of that stamp held it.
  struct SeenToken {
    client::ProfileStamp stamp;
    core::SecretString access_token;  // empty: none
  };
  void remember_access_token(const client::ProfileStamp& stamp, const LoginProfile& login);
  std::mutex seen_mutex_;
  std::optional<SeenToken> seen_;

  std::mutex cache_mutex_;
  std::optional<core::SecretString> cached_access_;
  std::optional<core::SecretString> cached_refresh_;
};

struct ProfileKeys::Opened {
  std::shared_ptr<ProfileKeys> keys;
  client::Profile profile;
};

// One ProfileKeys per data directory and key-encryption key in the process:
// the live one for the same directory whose key is byte for byte equal is
// returned instead of fresh.
std::shared_ptr<ProfileKeys> share_profile_keys(std::shared_ptr<ProfileKeys> fresh);

}  // namespace lockwren::sync
