/*
 * Passes server operations straight to the API client and coordinates a token refresh between that
 * client, the shared login profile and the thread pool. The forwarding methods return the client's
 * awaitable directly and add no locking or state. The real work is in refresh_tokens: it first
 * looks for a usable pair in the profile, asks the server only when that yields none, and then
 * hands the outcome to end_refresh. A scope guard covers the awaits in between, so an early exit
 * still ends the refresh. Blocking profile work goes to the pool through jobs that own what they
 * use.
 */
#include "engine/profile_keys_api.hpp"

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>

namespace lockwren::sync {

using client::wire::TokenPair;

namespace {

// Armed while a refresh may hold the profile lock; when the refresh is
// dropped before it ends, the lock is let go.
class RefreshGuard {
 public:
  explicit RefreshGuard(std::shared_ptr<ProfileKeys> keys) : keys_(std::move(keys)) {}
  ~RefreshGuard() {
    // A null pointer is the disarmed state: the refresh was ended elsewhere, so neither the
    // warning nor a second end_refresh is wanted.
    if (!keys_) return;
    client::log::warn(kProfileKeysTarget, "verversing afgebroken; het profielslot wordt losgelaten");
    // Passing no pair means nothing is stored; the call only gives up the held lock.
    keys_->end_refresh(std::nullopt);
  }
  // With copies, two guards would each end the same refresh, and disarming one would leave the
  // other armed.
  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;
  void disarm() { keys_.reset(); }

 private:
  // Shared ownership keeps the profile state alive until the destructor has run, even if the API
  // object goes first.
  std::shared_ptr<ProfileKeys> keys_;
};

}  // namespace

// The client and the profile state are shared, but the pool is kept by reference and must outlive
// this object and its running refreshes.
ProfileKeysApi::ProfileKeysApi(std::shared_ptr<api::ApiClient> client, std::shared_ptr<ProfileKeys> keys,
                               boost::asio::thread_pool& pool)
    : client_(std::move(client)), keys_(std::move(keys)), pool_(pool) {}

boost::asio::awaitable<api::ApiResult<std::vector<client::wire::FolderSummary>>> ProfileKeysApi::list_folders() {
  return client_->list_folders();
}
boost::asio::awaitable<api::ApiResult<client::wire::FolderInfo>> ProfileKeysApi::get_folder(api::Uuid folder) {
  return client_->get_folder(folder);
}
boost::asio::awaitable<api::ApiResult<client::wire::ChangesPage>> ProfileKeysApi::get_changes(api::Uuid folder,
                                                                                              std::uint64_t after,
                                                                                              std::uint32_t limit) {
  return client_->get_changes(folder, after, limit);
}
boost::asio::awaitable<api::ApiResult<api::CreatedFolder>> ProfileKeysApi::create_folder(
    api::NewFolderRequest request) {
  return client_->create_folder(std::move(request));
}
boost::asio::awaitable<api::ApiResult<api::FolderHead>> ProfileKeysApi::append_change(
    api::Uuid folder, core::Bytes signed_change, std::optional<core::Bytes> payload,
    std::optional<core::Bytes> ring_blob) {
  return client_->append_change(folder, std::move(signed_change), std::move(payload), std::move(ring_blob));
}
boost::asio::awaitable<api::ApiResult<std::vector<client::wire::HeadEntry>>> ProfileKeysApi::get_heads(
    api::Uuid folder) {
  return client_->get_heads(folder);
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::put_head(api::Uuid folder, core::Bytes signed_head) {
  return client_->put_head(folder, std::move(signed_head));
}
boost::asio::awaitable<api::ApiResult<bool>> ProfileKeysApi::has_block(api::Uuid folder, api::BlockHash hash) {
  return client_->has_block(folder, hash);
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::put_block(api::Uuid folder, api::BlockHash hash,
                                                                       core::ByteView content) {
  // Only the view is handed on and nothing is copied here, so the caller keeps the bytes alive
  // until the awaitable has finished.
  return client_->put_block(folder, hash, content);
}
boost::asio::awaitable<api::ApiResult<core::Bytes>> ProfileKeysApi::get_block(api::Uuid folder, api::BlockHash hash,
                                                                              std::uint64_t max_size) {
  return client_->get_block(folder, hash, max_size);
}
boost::asio::awaitable<api::ApiResult<std::size_t>> ProfileKeysApi::get_block_into(api::Uuid folder,
                                                                                   api::BlockHash hash,
                                                                                   core::MutableByteView into) {
  // The destination belongs to the caller and must stay valid and unmoved until the awaitable has
  // finished.
  return client_->get_block_into(folder, hash, into);
}
boost::asio::awaitable<api::ApiResult<std::vector<client::wire::get_purged::Row>>> ProfileKeysApi::get_purged(
    api::Uuid folder, std::size_t most_rows) {
  return client_->get_purged(folder, most_rows);
}
boost::asio::awaitable<api::ApiResult<std::vector<client::wire::LinkInfo>>> ProfileKeysApi::list_links(
    api::Uuid folder) {
  return client_->list_links(folder);
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::create_link(api::Uuid folder, api::NewLink link) {
  return client_->create_link(folder, std::move(link));
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::update_link(api::Uuid folder, api::Uuid link,
                                                                         api::LinkUpdate update) {
  return client_->update_link(folder, link, std::move(update));
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::delete_link(api::Uuid folder, api::Uuid link) {
  return client_->delete_link(folder, link);
}
boost::asio::awaitable<api::ApiResult<std::vector<client::wire::AppKeyInfo>>> ProfileKeysApi::list_app_keys(
    api::Uuid folder) {
  return client_->list_app_keys(folder);
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::delete_app_key(api::Uuid folder, api::Uuid app_key) {
  return client_->delete_app_key(folder, app_key);
}
boost::asio::awaitable<api::ApiResult<client::wire::ContactInfo>> ProfileKeysApi::lookup_contact(std::string email) {
  return client_->lookup_contact(std::move(email));
}
boost::asio::awaitable<api::ApiResult<std::vector<client::wire::OwnDevice>>> ProfileKeysApi::list_devices() {
  return client_->list_devices();
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::revoke_device(api::Uuid writer) {
  return client_->revoke_device(writer);
}
boost::asio::awaitable<api::ApiResult<client::wire::ReauthStart>> ProfileKeysApi::reauth_start() {
  return client_->reauth_start();
}
boost::asio::awaitable<api::ApiResult<void>> ProfileKeysApi::reauth_finish(core::SecretString challenge_token,
                                                                           api::SecondFactorAnswer answer) {
  return client_->reauth_finish(std::move(challenge_token), std::move(answer));
}
std::string ProfileKeysApi::server_url() const { return client_->server_url(); }

// Changes the token in the client only; the profile is not written here.
void ProfileKeysApi::set_access_token(std::string_view token) { client_->set_access_token(token); }

std::optional<core::SecretString> ProfileKeysApi::current_access_token() const {
  return client_->current_access_token();
}

boost::asio::awaitable<api::ApiResult<api::EventStream>> ProfileKeysApi::open_event_stream() {
  // The client is passed by reference, without a share in its ownership.
  return api::open_event_stream(*client_);
}

boost::asio::awaitable<client::ClientResult<void>> ProfileKeysApi::restore_session() {
  co_return tl::unexpected(client::ClientError(client::ClientError::Refused{
      "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in met `lockwren login`."}));
}

boost::asio::awaitable<client::ClientResult<std::optional<TokenPair>>> ProfileKeysApi::refresh_tokens(
    core::SecretString refresh_token) {
  // Armed before the first await, because the lock may already sit in the slot from the read of
  // the refresh token that came before this call.
  RefreshGuard guard(keys_);
  // Taken before the pool job starts, so the comparison uses the token the client held when the
  // refresh began.
  const std::optional<core::SecretString> current = client_->current_access_token();
  // The job captures the keys and the token by value, so it stays valid if this coroutine is
  // dropped while the job runs; the view it passes points into its own copy. Example: the client
  // holds A. If the profile holds B with a refresh token, that pair comes back and the lock is
  // released. If the profile still holds A, nothing comes back and the lock stays for the server
  // request.
  auto take_over = [keys = keys_, current] {
    return keys->take_over_stored_pair(current ? std::optional<std::string_view>(core::text_of(*current))
                                               : std::nullopt);
  };
  auto taken = co_await client::run_blocking(pool_, take_over);
  // Two levels: the outer one tells whether the job delivered a result, the inner one whether it
  // found a pair. If either is empty, the refresh goes on to the server.
  if (taken && *taken) {
    // A successful take-over has already let go of the lock, so the guard has nothing left to end.
    guard.disarm();
    const StoredTokens& pair = **taken;
    // The client still carries the old token; without this its next requests would go out with it.
    // The refresh token passed in stays unused on this path.
    client_->set_access_token(core::text_of(pair.access_token));
    co_return std::optional<TokenPair>(TokenPair{pair.access_token, pair.refresh_token});
  }

  // The guard is still armed during this wait, which is what releases the lock if the coroutine is
  // destroyed or an exception leaves it here.
  auto result = co_await client_->refresh_tokens(std::move(refresh_token));
  std::optional<StoredTokens> fresh;
  // A failed request and a successful one without a pair both leave this empty, and end_refresh
  // then releases the lock without storing anything.
  if (result && *result) fresh.emplace(core::text_of((*result)->access_token), core::text_of((*result)->refresh_token));
  // Captures a copy of the pair, so that result can still be returned whole and the job does not
  // depend on this coroutine's frame.
  auto end = [keys = keys_, fresh] { keys->end_refresh(fresh); };
  // From here the job is responsible for the release. An armed guard would end the refresh a
  // second time, and log an abort, if the coroutine were dropped during the job.
  guard.disarm();
  // If the job did not deliver, the lock is released directly on this thread. No pair is passed,
  // so this call stores nothing; the caller still gets the tokens through the result and its own
  // writes can store them.
  if (!co_await client::run_blocking(pool_, end)) keys_->end_refresh(std::nullopt);
  co_return result;
}

}  // namespace lockwren::sync
