/*
 * Serves and updates the secrets of a login profile on disk, with a profile lock around the file
 * access of reads and token writes. Reading a refresh token that exists keeps that lock in
 * kept_lock_, so the whole token refresh runs under it until take_over_stored_pair, end_refresh or
 * abandon_refresh lets it go. slot_mutex_ guards the kept lock and is taken before the profile
 * lock; cache_mutex_ guards tokens already in the file, and seen_mutex_ the access token last
 * read. share_profile_keys gives callers with the same directory and key one common object.
 */
#include "engine/profile_keys.hpp"

#include <thread>
#include <vector>

#include <lockwren/client/log.hpp>

#include <lockwren/core/utf8.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/storage_error.hpp>

namespace lockwren::sync {

namespace fs = std::filesystem;
using client::ClientError;

namespace {

constexpr std::string_view kNoProfile = "Er staat geen profiel; log eerst in.";
constexpr std::string_view kOtherLogin =
    "Het profiel is intussen vervangen door een andere login; start `lockwren sync` opnieuw.";
constexpr std::string_view kLoginOnly = "Dit geheim verandert alleen bij het inloggen.";
constexpr std::string_view kNotText = "Een token in de sleutelbron is geen tekst.";

SyncError store_failure(const ClientError& error) { return SyncError::Storage{client::client_error_text(error)}; }

core::SecretString& token_of(client::ProfileSecrets& secrets, TokenKind kind) {
  return kind == TokenKind::access ? secrets.access_token : secrets.refresh_token;
}

// Sets kind only when it returns true; for other names the caller's value stays as it was.
bool is_token_item(std::string_view name, TokenKind& kind) {
  if (name == kAccessTokenItem) {
    kind = TokenKind::access;
    return true;
  }
  if (name == kRefreshTokenItem) {
    kind = TokenKind::refresh;
    return true;
  }
  return false;
}

core::SecretBytes secret_bytes(core::ByteView bytes) { return core::SecretBytes(bytes); }

struct Registry {
  std::mutex mutex;
  // Weak pointers, so that the registry does not keep a ProfileKeys alive after its last user is
  // gone.
  std::vector<std::pair<fs::path, std::weak_ptr<ProfileKeys>>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ProfileKeys::ProfileKeys(fs::path dir, core::Key32 kek, const client::ProfileId& user_id,
                         const client::ProfileId& writer_id, std::chrono::milliseconds lock_wait)
    : dir_(std::move(dir)),
      lock_wait_(lock_wait),
      kek_(std::move(kek)),
      user_id_(user_id),
      writer_id_(writer_id),
      lock_file_(dir_) {}

ProfileKeys::~ProfileKeys() {
  if (seen_) client::wipe_text(seen_->access_token);
  if (cached_access_) client::wipe_text(*cached_access_);
  if (cached_refresh_) client::wipe_text(*cached_refresh_);
}

tl::expected<ProfileKeys::Opened, SyncError> ProfileKeys::open(fs::path data_dir, core::Key32 kek,
                                                               std::chrono::milliseconds lock_wait) {
  auto read = client::read_profile(data_dir);
  if (!read) return tl::unexpected(store_failure(read.error()));
  if (!*read) return tl::unexpected(SyncError::Storage{std::string(kNoProfile)});
  auto secrets = client::open_profile_secrets(**read, kek);
  if (!secrets) {
    // A damaged profile is reported as a Crypto error, while other failures to open the secrets
    // count as Storage errors.
    if (secrets.error().get<ClientError::DamagedProfile>()) {
      return tl::unexpected(SyncError::Crypto{client::client_error_text(ClientError::DamagedProfile{})});
    }
    return tl::unexpected(store_failure(secrets.error()));
  }
  client::Profile profile = std::move(**read);
  // The constructor copies the two ids before the profile is moved out to the caller. Later reads
  // compare the file with these ids to notice another login.
  auto keys = std::shared_ptr<ProfileKeys>(
      new ProfileKeys(std::move(data_dir), std::move(kek), profile.user_id, profile.writer_id, lock_wait));
  return Opened{std::move(keys), std::move(profile)};
}

tl::expected<std::map<client::ProfileId, client::Pin>, SyncError> ProfileKeys::read_profile_pins() const {
  auto read = client::read_profile(dir_);
  if (!read) return tl::unexpected(store_failure(read.error()));
  if (!*read) return tl::unexpected(SyncError::Storage{std::string(kNoProfile)});
  auto secrets = client::open_profile_secrets(**read, kek_);
  if (!secrets) return tl::unexpected(store_failure(secrets.error()));
  return secrets->pins;
}

namespace {

// Tries the lock every kProfileLockRetry until it is taken or wait has passed.
template <class TryLock>
tl::expected<client::ProfileLock, SyncError> wait_for_profile_lock(std::chrono::milliseconds wait, TryLock try_lock) {
  // The lock is tried before the time is checked, so a wait of zero still makes one attempt. An
  // error from try_lock ends the loop at once; only an empty result, meaning the lock is busy,
  // leads to another try.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto taken = try_lock();
    if (!taken) return tl::unexpected(store_failure(taken.error()));
    if (*taken) return std::move(**taken);
    if (std::chrono::steady_clock::now() - start >= wait) {
      client::log::warn(kProfileKeysTarget, "het profielslot bleef bezet; opgegeven");
      return tl::unexpected(storage_error("profielslot bezet"));
    }
    std::this_thread::sleep_for(kProfileLockRetry);
  }
}

}  // namespace

tl::expected<client::ProfileLock, SyncError> ProfileKeys::lock_profile() const {
  return wait_for_profile_lock(lock_wait_, [this] { return client::try_lock_profile(dir_); });
}

// The caller holds slot_mutex_, which guards lock_file_. It stays held during the retries, so
// other threads that need the slot wait as well.
tl::expected<client::ProfileLock, SyncError> ProfileKeys::lock_in_slot() {
  return wait_for_profile_lock(lock_wait_, [this] { return lock_file_.try_lock(); });
}

tl::expected<ProfileKeys::LoginProfile, SyncError> ProfileKeys::read_profile_for_login() const {
  auto text = client::read_profile_text(dir_);
  if (!text) return tl::unexpected(store_failure(text.error()));
  return login_profile_from(*text);
}

tl::expected<ProfileKeys::LoginProfile, SyncError> ProfileKeys::login_profile_from(
    const std::optional<std::string>& text) const {
  if (!text) return tl::unexpected(SyncError::Storage{std::string(client::kProfileGoneText)});
  auto read = client::read_profile_json(*text);
  if (!read) return tl::unexpected(store_failure(read.error()));
  // Checked before the secrets are opened, so that a profile from another login gives the message
  // to restart instead of a failure to open it with this object's key.
  if (read->user_id != user_id_ || read->writer_id != writer_id_) {
    return tl::unexpected(SyncError::Storage{std::string(kOtherLogin)});
  }
  auto secrets = client::open_profile_secrets(*read, kek_);
  if (!secrets) return tl::unexpected(store_failure(secrets.error()));
  return LoginProfile{std::move(*read), std::move(*secrets)};
}

// Reads the whole profile, replaces the given tokens and writes everything back, which leaves the
// other secrets as the file had them. The caller must hold the profile lock across both steps, or
// a change made by another process in between would be lost.
tl::expected<void, SyncError> ProfileKeys::write_profile_tokens(
    std::span<const std::pair<TokenKind, std::string_view>> tokens) const {
  auto login = read_profile_for_login();
  if (!login) return tl::unexpected(std::move(login.error()));
  for (const auto& [kind, text] : tokens) {
    auto& token = token_of(login->secrets, kind);
    // Wiped before the assignment, because a new text may land in another buffer or be shorter and
    // leave part of the old token in memory.
    client::wipe_text(token);
    token.assign(text.data(), text.size());
  }
  auto written = client::write_profile(dir_, login->profile, kek_, login->secrets);
  if (!written) return tl::unexpected(store_failure(written.error()));
  return {};
}

// Writes under the kept lock, or under a lock taken and let go here. The
// slot mutex is held by the caller.
tl::expected<void, SyncError> ProfileKeys::write_tokens_locked(
    std::span<const std::pair<TokenKind, std::string_view>> tokens) {
  if (kept_lock_) return write_profile_tokens(tokens);
  // Lives until the function returns, so the write is finished before the lock is let go.
  auto lock = lock_in_slot();
  if (!lock) return tl::unexpected(std::move(lock.error()));
  return write_profile_tokens(tokens);
}

// A value that end_refresh or take_over_stored_pair left in the cache is already in the file, so
// storing it needs no write. Each cached token is used up by one match: after a refresh to "A2",
// the first store of "A2" returns here and a second one writes the file.
tl::expected<void, SyncError> ProfileKeys::store_token(TokenKind kind, std::string_view value) {
  {
    std::lock_guard cache(cache_mutex_);
    auto& cached = kind == TokenKind::access ? cached_access_ : cached_refresh_;
    if (cached && core::text_of(*cached) == value) {
      client::wipe_text(*cached);
      cached.reset();
      return {};
    }
  }
  // The cache mutex has been let go by now. Other methods take the slot first and the cache
  // second, so holding the cache here while waiting for the slot could deadlock.
  std::lock_guard slot(slot_mutex_);
  const std::pair<TokenKind, std::string_view> item{kind, value};
  return write_tokens_locked({&item, 1});
}

// Looks whether the file already holds a newer pair than the caller's, which makes the refresh
// needless. On success the pair is cached and the lock let go; when nothing is returned, a kept
// lock stays in place for the refresh to go on.
std::optional<StoredTokens> ProfileKeys::take_over_stored_pair(const std::optional<std::string_view>& current) {
  std::lock_guard slot(slot_mutex_);
  if (!kept_lock_) return std::nullopt;
  auto login = read_profile_for_login();
  if (!login) return std::nullopt;
  const auto& secrets = login->secrets;
  if (secrets.access_token.empty() || secrets.refresh_token.empty()) return std::nullopt;
  // The same access token means nobody has replaced the pair. Without a current token, any
  // complete pair is taken.
  if (current && *current == core::text_of(secrets.access_token)) return std::nullopt;
  StoredTokens pair(core::text_of(secrets.access_token), core::text_of(secrets.refresh_token));
  {
    std::lock_guard cache(cache_mutex_);
    cached_access_ = pair.access_token;
    cached_refresh_ = pair.refresh_token;
  }
  kept_lock_.reset();
  return pair;
}

void ProfileKeys::end_refresh(const std::optional<StoredTokens>& pair) {
  std::lock_guard slot(slot_mutex_);
  if (pair) {
    const std::pair<TokenKind, std::string_view> items[] = {{TokenKind::access, core::text_of(pair->access_token)},
                                                            {TokenKind::refresh, core::text_of(pair->refresh_token)}};
    // The cache is filled only after a successful write; otherwise store_token would report
    // success for a token that never reached the file.
    if (write_tokens_locked(items)) {
      std::lock_guard cache(cache_mutex_);
      cached_access_ = pair->access_token;
      cached_refresh_ = pair->refresh_token;
    }
  }
  kept_lock_.reset();
}

void ProfileKeys::abandon_refresh() noexcept {
  std::lock_guard slot(slot_mutex_);
  if (kept_lock_) {
    kept_lock_.reset();
  } else {
    // No lock is kept yet, but a refresh token read may still be under way. The flag makes that
    // read let its lock go at the end instead of keeping it for a refresh that nobody will finish.
    drop_next_keep_ = true;
  }
}

bool ProfileKeys::holds_profile_lock() const {
  std::lock_guard slot(slot_mutex_);
  return kept_lock_.has_value();
}

void ProfileKeys::remember_access_token(const client::ProfileStamp& stamp, const LoginProfile& login) {
  std::lock_guard seen(seen_mutex_);
  if (seen_) client::wipe_text(seen_->access_token);
  seen_ = SeenToken{stamp, login.secrets.access_token};
}

// Answers from memory without any profile lock as long as the stamp of the file equals the one
// seen with the token. An outer nullopt sends the caller to the full read.
std::optional<KeySource::ReadResult> ProfileKeys::read_at_once(std::string_view name) {
  if (name != kAccessTokenItem) return std::nullopt;
  const auto now = client::profile_stamp(dir_);
  if (!now) return std::nullopt;
  std::lock_guard seen(seen_mutex_);
  if (!seen_ || seen_->stamp != *now) return std::nullopt;
  // An inner empty value is a real answer: the profile is there but holds no access token.
  if (seen_->access_token.empty()) return ReadResult(std::optional<core::SecretBytes>{});
  return ReadResult(secret_bytes(core::as_bytes(core::text_of(seen_->access_token))));
}

tl::expected<std::optional<core::SecretBytes>, SyncError> ProfileKeys::read(std::string_view name) {
  if (name == kAccountKekItem) return secret_bytes(kek_.view());
  if (auto quick = read_at_once(name)) return std::move(*quick);
  TokenKind kind{};
  const bool token = is_token_item(name, kind);
  if (!token && name != kWriterSecretItem && name != kWriterCertItem && name != kWrappedAccountSecretItem) {
    // An unknown name counts as an absent item, not as an error.
    return std::optional<core::SecretBytes>{};
  }
  const auto value_in = [&](LoginProfile& login) -> std::optional<core::SecretBytes> {
    if (token) {
      const auto& text = token_of(login.secrets, kind);
      // An empty text means no token, which is how a token emptied by clear reads as absent.
      if (text.empty()) return std::nullopt;
      return secret_bytes(core::as_bytes(core::text_of(text)));
    }
    if (name == kWriterSecretItem) return secret_bytes(login.secrets.writer_secret.view());
    if (name == kWriterCertItem) return secret_bytes(login.secrets.writer_cert);
    return secret_bytes(login.profile.wrapped_account_secret);
  };
  // The profile lock for this read, unless a refresh keeps it already; taken
  // under the lock slot.
  const auto lock_unless_kept = [&]() -> tl::expected<std::optional<client::ProfileLock>, SyncError> {
    if (kept_lock_) return std::optional<client::ProfileLock>();
    auto lock = lock_in_slot();
    if (!lock) return tl::unexpected(std::move(lock.error()));
    return std::optional<client::ProfileLock>(std::move(*lock));
  };
  if (name != kRefreshTokenItem) {
    // Only the file is read under the locks; it is parsed and opened after
    // they are let go, so the token reads before every request queue for
    // them the shorter.
    std::optional<std::string> text;
    client::ProfileStamp stamp;
    {
      std::lock_guard slot(slot_mutex_);
      {
        // The inner block ends the profile lock before reopen_next is called on the lock file it
        // came from.
        auto taken = lock_unless_kept();
        if (!taken) return tl::unexpected(std::move(taken.error()));
        // The stamp is taken along with the text under the lock, so remember_access_token pairs
        // the token with the file state it came from.
        auto read = client::read_profile_text(dir_, &stamp);
        if (!read) return tl::unexpected(store_failure(read.error()));
        text = std::move(*read);
      }
      // No profile: the directory may have been made anew, with a lock file
      // of its own that the next read must lock.
      if (!text && !kept_lock_) lock_file_.reopen_next();
    }
    auto login = login_profile_from(text);
    if (!login) return tl::unexpected(std::move(login.error()));
    remember_access_token(stamp, *login);
    return value_in(*login);
  }
  // Held to the end, so that no other thread gets between finding the token and keeping the lock.
  // A lock that is not kept goes before this mutex, since locals are destroyed in reverse order.
  std::lock_guard slot(slot_mutex_);
  auto locked = lock_unless_kept();
  if (!locked) return tl::unexpected(std::move(locked.error()));
  std::optional<client::ProfileLock>& taken = *locked;
  auto login = read_profile_for_login();
  if (!login) return tl::unexpected(std::move(login.error()));
  std::optional<core::SecretBytes> value = value_in(*login);
  // The refresh that follows a found refresh token runs under this lock.
  if (value && taken) {
    // A refresh abandoned earlier uses up its flag here, and the lock ends with this call. If the
    // lock was already kept, taken is empty and neither branch runs.
    if (drop_next_keep_) {
      drop_next_keep_ = false;
    } else {
      kept_lock_ = std::move(taken);
    }
  } else if (taken) {
    // No refresh token was found, so no refresh follows; the flag is spent and must not affect a
    // later read.
    drop_next_keep_ = false;
  }
  return value;
}

tl::expected<void, SyncError> ProfileKeys::write(std::string_view name, core::ByteView value) {
  TokenKind kind{};
  if (!is_token_item(name, kind)) return tl::unexpected(SyncError::Storage{std::string(kLoginOnly)});
  if (!core::is_utf8(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())))
    return tl::unexpected(SyncError::Storage{std::string(kNotText)});
  return store_token(kind, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

tl::expected<void, SyncError> ProfileKeys::clear(std::string_view name) {
  TokenKind kind{};
  if (!is_token_item(name, kind)) return tl::unexpected(SyncError::Storage{std::string(kLoginOnly)});
  std::lock_guard slot(slot_mutex_);
  const std::pair<TokenKind, std::string_view> item{kind, ""};
  return write_tokens_locked({&item, 1});
}

std::shared_ptr<ProfileKeys> share_profile_keys(std::shared_ptr<ProfileKeys> fresh) {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  // Drops the entries whose objects are gone, so the list does not grow with each reopened
  // profile.
  std::erase_if(r.entries, [](const auto& e) { return e.second.expired(); });
  for (const auto& [dir, weak] : r.entries) {
    if (dir != fresh->data_dir()) continue;
    // The lock can still fail after the clean-up, because the last owner may let go in another
    // thread meanwhile. A live object with a different key is passed over, and fresh gets its own
    // entry beside it.
    if (auto live = weak.lock(); live && live->kek() == fresh->kek()) return live;
  }
  r.entries.emplace_back(fresh->data_dir(), fresh);
  return fresh;
}

// Each read has two ways to fail: an error from the key source is passed on, while an empty value
// becomes a message that names the missing item.
tl::expected<core::AccountSecret, SyncError> open_account_secret_from_key_source(KeySource& keys, const Uuid& user_id) {
  auto missing = [](std::string_view item) {
    return SyncError::Crypto{"Het geheim `" + std::string(item) + "` ontbreekt in de sleutelbron; log opnieuw in."};
  };
  auto kek = keys.read(kAccountKekItem);
  if (!kek) return tl::unexpected(std::move(kek.error()));
  if (!*kek) return tl::unexpected(missing(kAccountKekItem));
  // Checked before Key32::from, so that a key of the wrong length gets its own message.
  if ((*kek)->size() != 32) {
    return tl::unexpected(SyncError::Crypto{"Het geheim `account-kek` heeft niet de juiste lengte."});
  }
  const auto key = core::Key32::from((*kek)->view());
  auto wrapped = keys.read(kWrappedAccountSecretItem);
  if (!wrapped) return tl::unexpected(std::move(wrapped.error()));
  if (!*wrapped) return tl::unexpected(missing(kWrappedAccountSecretItem));
  auto secret = core::open_account_secret((*wrapped)->view(), user_id, key);
  if (!secret) {
    return tl::unexpected(
        SyncError::Crypto{"Het accountgeheim opent niet met de sleutel uit de sleutelbron; log opnieuw in."});
  }
  return std::move(*secret);
}

}  // namespace lockwren::sync
