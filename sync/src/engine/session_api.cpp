/*
 * Sends each server request with the newest access token and, when the server answers
 * unauthorized, refreshes the session and repeats the request once. A request method wraps its
 * backend call in a lambda, and call_with_refresh first settles the token from the key source, the
 * backend and a pair that could not be saved. A refresh runs under a lease in the store, so
 * processes sharing the key source do not spend the same refresh token; whoever waits for the
 * lease watches for the holder's new token. Blocking key-source and store work goes to the thread
 * pool, and the unsaved pair is shared state behind its own mutex.
 */
#include <lockwren/sync/engine/session_api.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lockwren/client/blocking.hpp>
#include <lockwren/client/log.hpp>

#include <lockwren/core/utf8.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/leases.hpp>

namespace lockwren::sync {

namespace asio = boost::asio;
using api::ApiError;
using api::ApiResult;
using client::wire::TokenPair;
using core::SecretString;

namespace {

// Both made and compared here: unauthorized() puts this kind in an error and is_unauthorized()
// looks for it, so the two stay in step through this one constant.
constexpr std::string_view kUnauthorized = "unauthorized";
constexpr std::string_view kSessionEnded = "De sessie van dit apparaat is verlopen of beëindigd; log opnieuw in.";
constexpr std::string_view kLeaseStuck =
    "de sessie kon niet ververst worden: een ander proces houdt de verversing vast";

// Puts a local failure into the error type of the API. Status 0 marks that no HTTP answer is
// involved, and the kind differs from kUnauthorized, so such an error does not count as a rejected
// token.
ApiError keystore(const SyncError& error) {
  return ApiError::Server{0, "keystore", sync_error_text(error), std::nullopt};
}
ApiError task_aborted() { return keystore(storage_error("taak afgebroken")); }
ApiError unauthorized() { return ApiError::Server{401, std::string(kUnauthorized), std::string(kSessionEnded), {}}; }

// Goes by the error's kind, not by the status number; only this kind starts a refresh.
bool is_unauthorized(const ApiError& error) { return error.server_kind() == kUnauthorized; }

// An empty `a` equals no token. In adopt_if_new that means that with no rejected token known,
// whatever token is stored counts as new.
bool same(const std::optional<SecretString>& a, const SecretString& b) { return a && *a == b; }

// The outcome of a refresh call that failed, in the session's terms.
ApiError refresh_error(client::ClientError error) {
  using C = client::ClientError;
  // A transport failure stays one, so the caller can still tell an unreachable server from a
  // refusal.
  if (auto* t = error.get<C::Transport>()) return ApiError::Transport{t->text};
  // The server's own kind and message are kept, but the status becomes 0.
  if (auto* a = error.get<C::Api>()) return ApiError::Server{0, a->kind, a->message, {}};
  return ApiError::Server{0, "refresh_failed", client::client_error_text(error), {}};
}

// Turns the blocking lease functions of the store into awaitable ones by running each as a job on
// the pool. The pool is held by reference and must outlive this object; the store is shared.
class StoreLeases final : public RefreshLeaseStore {
 public:
  StoreLeases(std::shared_ptr<Store> store, asio::thread_pool& pool) : store_(std::move(store)), pool_(pool) {}

  asio::awaitable<tl::expected<bool, SyncError>> acquire_refresh_lease(std::string holder,
                                                                       std::int64_t ttl_ms) override {
    // The job owns the holder's name, since it runs later on a pool thread. The `sync::` qualifier
    // is needed: without it the name would find this member function instead of the free one.
    auto job = [holder = std::move(holder), ttl_ms](Store& s) {
      return sync::acquire_refresh_lease(s, holder, ttl_ms);
    };
    co_return co_await run_on_store(pool_, store_, job);
  }
  asio::awaitable<tl::expected<bool, SyncError>> renew_refresh_lease(std::string holder, std::int64_t ttl_ms) override {
    auto job = [holder = std::move(holder), ttl_ms](Store& s) { return sync::renew_refresh_lease(s, holder, ttl_ms); };
    co_return co_await run_on_store(pool_, store_, job);
  }
  asio::awaitable<tl::expected<void, SyncError>> release_refresh_lease(std::string holder) override {
    auto job = [holder = std::move(holder)](Store& s) { return sync::release_refresh_lease(s, holder); };
    co_return co_await run_on_store(pool_, store_, job);
  }

 private:
  std::shared_ptr<Store> store_;
  asio::thread_pool& pool_;
};

// Armed while the key source reads "refresh-token": a refresh dropped during
// that read lets go of what the read keeps for it.
class KeptForRefresh {
 public:
  // Arms the guard. Until disarm() empties keys_, the destructor calls abandon_refresh(), also
  // when the coroutine is destroyed while suspended. Copying is deleted so that one read is not
  // abandoned twice.
  explicit KeptForRefresh(std::shared_ptr<KeySource> keys) : keys_(std::move(keys)) {}
  ~KeptForRefresh() {
    if (keys_) keys_->abandon_refresh();
  }
  KeptForRefresh(const KeptForRefresh&) = delete;
  KeptForRefresh& operator=(const KeptForRefresh&) = delete;
  void disarm() { keys_.reset(); }

 private:
  std::shared_ptr<KeySource> keys_;
};

using RefreshResult = client::ClientResult<std::optional<TokenPair>>;
using RefreshChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<RefreshResult>)>;

// Waits for the refresh call's result, renewing the lease meanwhile; a lost
// renewal is only logged.
asio::awaitable<std::shared_ptr<RefreshResult>> await_refresh(RefreshChannel& done, RefreshLeaseStore& leases,
                                                              const std::string& holder, const SessionTiming& timing) {
  // Counts renewals that failed with a store error as well as those answered with false. Neither
  // stops the wait: the refresh token is already on its way to the server, and giving up would
  // throw away the new pair.
  std::uint32_t lost = 0;
  std::shared_ptr<RefreshResult> result;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    // Armed anew each round, so renewals are spaced by timing.renewal plus the time the last
    // renewal took. With a renewal of 10 s and a call of 25 s, the lease is renewed at about 10 s
    // and 20 s. The interval has to stay under lease_ttl_ms, or the lease can run out in between.
    tick.expires_after(timing.renewal);
    // Two plain operations, not the coroutines of `||`: there, the losing
    // coroutine's cancellation now and then threw out of its spawn and ended
    // the process.
    auto [order, received_error, received, tick_error] =
        co_await asio::experimental::make_parallel_group(done.async_receive(asio::deferred),
                                                         tick.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)tick_error;
    // order[0] is the index of the operation that finished first: 0 is the receive, 1 the timer.
    // The group cancels the other one, so after a tick the receive has to be started again in the
    // next round.
    if (order[0] == 0) {
      if (received_error) throw boost::system::system_error(received_error);
      result = std::move(received);
      break;
    }
    // Runs between two receives; a result that arrives meanwhile waits in the channel's one-place
    // buffer.
    auto renewed = co_await leases.renew_refresh_lease(holder, timing.lease_ttl_ms);
    if (!renewed || !*renewed) ++lost;
  }
  if (lost > 0)
    client::log::warn(kSessionApiTarget, "verversingslease verloren tijdens het verversen", {{"lost", lost}});
  co_return result;
}

}  // namespace

std::shared_ptr<RefreshLeaseStore> store_refresh_lease(std::shared_ptr<Store> store, asio::thread_pool& pool) {
  return std::make_shared<StoreLeases>(std::move(store), pool);
}

// The pool is used by reference and must outlive this object. The holder names this session in the
// lease table: acquire, renew and release must all pass the same one.
SessionApi::SessionApi(std::shared_ptr<SessionBackend> inner, std::shared_ptr<KeySource> key_source,
                       std::shared_ptr<RefreshLeaseStore> leases, std::string holder, asio::thread_pool& pool,
                       SessionTiming timing)
    : inner_(std::move(inner)),
      key_source_(std::move(key_source)),
      leases_(std::move(leases)),
      holder_(std::move(holder)),
      pool_(pool),
      timing_(timing) {}

// Reads one token from the key source as text. An item that is not there is a success with an
// empty optional; only a failed read or bytes that are not UTF-8 give an error.
asio::awaitable<ApiResult<std::optional<SecretString>>> SessionApi::read_item(std::string name) {
  // The quick read is a stat at most, before every request: it runs where
  // the caller is, since a trip to the pool and back would cost each request
  // two thread wake-ups.
  std::optional<KeySource::ReadResult> read;
  // An exception must not escape into the request: it becomes the same error as a pool job that
  // did not finish.
  try {
    read = key_source_->read_at_once(name);
  } catch (...) {
    co_return tl::unexpected(task_aborted());
  }
  // An empty answer means that the item could not be read without waiting, not that it is missing.
  if (!read) {
    // This read may wait for the profile lock: one at a time on the pool.
    auto& queue = key_source_->waiting_reads();
    // The queue belongs to the key source, so everyone sharing that source lines up here, and
    // waiting reads take up one pool thread instead of many. The guard holds the place until the
    // read is back.
    co_await queue.lock();
    auto guard = queue.adopt();
    // The job holds the key source itself, so the source stays alive on the pool thread even if
    // this coroutine is dropped meanwhile.
    auto job = [keys = key_source_, name = std::move(name)] { return keys->read(name); };
    auto waited = co_await client::run_blocking(pool_, job);
    if (!waited) co_return tl::unexpected(task_aborted());
    read = std::move(*waited);
  }
  // Three layers are peeled off in turn: whether there was a read, whether it succeeded, and
  // whether the item exists. The order matters, as each dereference relies on the check before it.
  if (!*read) co_return tl::unexpected(keystore(read->error()));
  if (!**read) co_return std::optional<SecretString>{};
  const core::SecretBytes& bytes = ***read;
  if (!core::is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    co_return tl::unexpected(keystore(SyncError::Storage{"Een token in de sleutelbron is geen tekst."}));
  }
  co_return std::optional<SecretString>(SecretString(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Settles which access token the next request uses, sets it in the backend and returns it. The
// caller keeps the returned value to pass on as the rejected token if the server refuses it. The
// result may be empty when neither the store nor the backend has a token.
asio::awaitable<ApiResult<std::optional<SecretString>>> SessionApi::load_access_token() {
  auto stored = co_await read_item(std::string(kAccessTokenItem));
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  {
    // A pair the key source did not take stays in use while the store still
    // shows the token it replaced (or nothing); a newer stored token wins.
    std::lock_guard guard(unsaved_mutex_);
    // Say the unsaved pair holds B and replaced A. While the store shows A or nothing, B is used.
    // Once the store shows C, someone has saved a newer token, so the pair is dropped and C is
    // taken below. No co_await may come inside this block, as a std::mutex must be unlocked by the
    // thread that locked it.
    if (unsaved_) {
      if (!*stored || (unsaved_->replaced && **stored == *unsaved_->replaced)) {
        inner_->set_access_token(core::text_of(unsaved_->access_token));
        co_return std::optional<SecretString>(unsaved_->access_token);
      }
      unsaved_.reset();
    }
  }
  auto current = inner_->current_access_token();
  // Nothing stored leaves the backend's own token in use, rather than clearing it.
  if (!*stored) co_return current;
  if (same(current, **stored)) co_return current;
  inner_->set_access_token(core::text_of(**stored));
  co_return std::move(*stored);
}

asio::awaitable<ApiResult<void>> SessionApi::store_pair(const TokenPair& pair) {
  auto job = [keys = key_source_, access = SecretString(pair.access_token),
              refresh = SecretString(pair.refresh_token)]() -> tl::expected<void, SyncError> {
    // The refresh token is written first and a failure stops there. The other order could leave a
    // new access token stored beside a refresh token that is already spent, which the next refresh
    // would then send.
    if (auto r = keys->write(kRefreshTokenItem, core::as_bytes(core::text_of(refresh))); !r) return r;
    return keys->write(kAccessTokenItem, core::as_bytes(core::text_of(access)));
  };
  auto written = co_await client::run_blocking(pool_, job);
  if (!written) co_return tl::unexpected(task_aborted());
  if (!*written) co_return tl::unexpected(keystore(written->error()));
  co_return ApiResult<void>{};
}

// Takes a stored token into use unless it is missing or is the very one the server refused; true
// means that no refresh is needed any more.
bool SessionApi::adopt_if_new(const std::optional<SecretString>& token, const std::optional<SecretString>& rejected) {
  if (!token || same(rejected, *token)) return false;
  client::log::debug(kSessionApiTarget, "vers toegangstoken van het andere proces overgenomen");
  inner_->set_access_token(core::text_of(*token));
  return true;
}

// Takes the lease, or waits for the holder's new access token: false when
// that token came and is now in use.
// The limit counts the sleeps only: a key-source read that waits for the
// profile lock waits for the holder's refresh, which must not use it up.
asio::awaitable<ApiResult<bool>> SessionApi::take_refresh_lease(const std::optional<SecretString>& rejected) {
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto taken = co_await leases_->acquire_refresh_lease(holder_, timing_.lease_ttl_ms);
    if (!taken) co_return tl::unexpected(keystore(taken.error()));
    if (*taken) co_return true;
    // Checked after a failed attempt, so the last sleep is always followed by one more try. With a
    // step of 100 ms and a limit of 250 ms there are attempts after 0, 100, 200 and 300 ms of
    // sleep, and the fourth failure gives up.
    if (waited >= timing_.wait_limit) {
      client::log::warn(kSessionApiTarget, "verversingslease bleef bezet; opgegeven");
      co_return tl::unexpected(ApiError(ApiError::Transport{std::string(kLeaseStuck)}));
    }
    asio::steady_timer sleep(co_await asio::this_coro::executor, timing_.wait_step);
    co_await sleep.async_wait(asio::use_awaitable);
    waited += timing_.wait_step;
    auto stored = co_await read_item(std::string(kAccessTokenItem));
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    // The holder may have stored its new token while still holding the lease; picking it up here
    // saves waiting for the release.
    if (adopt_if_new(*stored, rejected)) co_return false;
  }
}

// The refresh token goes to a refresh call that runs as a task of its own,
// so that renewing the lease never cancels it; its result comes back through
// a channel.
asio::awaitable<ApiResult<std::shared_ptr<RefreshResult>>> SessionApi::spend_refresh_token() {
  std::optional<SecretString> refresh_token;
  {
    // The lock covers only the copy and is gone before the first co_await below.
    std::lock_guard guard(unsaved_mutex_);
    if (unsaved_) refresh_token = unsaved_->refresh_token;  // the stored one was spent
  }
  if (!refresh_token) {
    KeptForRefresh kept(key_source_);
    auto read = co_await read_item(std::string(kRefreshTokenItem));
    // From here on nothing suspends until the backend's refresh owns what
    // the read kept, or no token (and no lock) came back.
    kept.disarm();
    if (!read) co_return tl::unexpected(std::move(read.error()));
    refresh_token = std::move(*read);
  }
  // Without a refresh token there is nothing to send, so the server is not called and the user has
  // to log in again.
  if (!refresh_token) co_return tl::unexpected(unauthorized());

  auto executor = co_await asio::this_coro::executor;
  // Shared, because the spawned call may end after this coroutine is gone and still needs a
  // channel to send to. Room for one lets try_send leave the result while nobody is receiving.
  auto done = std::make_shared<RefreshChannel>(executor, 1);
  auto call = [inner = inner_, token = std::move(*refresh_token), done]() mutable -> asio::awaitable<void> {
    auto result = std::make_shared<RefreshResult>(co_await inner->refresh_tokens(std::move(token)));
    done->try_send(boost::system::error_code{}, std::move(result));
  };
  asio::co_spawn(executor, call, asio::detached);
  co_return co_await await_refresh(*done, *leases_, holder_, timing_);
}

// Under the lease: a token another process stored meanwhile is taken over,
// else the refresh token is spent for a new pair.
asio::awaitable<ApiResult<void>> SessionApi::refresh_under_lease(const std::optional<SecretString>& rejected) {
  // Read again now that the lease is held: another process may have refreshed between the refusal
  // and this point. If the server refused A and the store now shows B, B is adopted and no refresh
  // token is spent.
  auto stored = co_await read_item(std::string(kAccessTokenItem));
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (adopt_if_new(*stored, rejected)) co_return ApiResult<void>{};

  auto spent = co_await spend_refresh_token();
  if (!spent) co_return tl::unexpected(std::move(spent.error()));
  RefreshResult& result = **spent;
  if (!result) co_return tl::unexpected(refresh_error(std::move(result.error())));
  // A successful call without a pair means the server refused the refresh token, so only a new
  // login helps; other failures went out through refresh_error above.
  if (!*result) {
    client::log::warn(kSessionApiTarget, "verversingstoken geweigerd; opnieuw inloggen");
    co_return tl::unexpected(unauthorized());
  }
  // Refers into the result that `spent` keeps alive, so it stays valid across the co_await of
  // store_pair.
  const TokenPair& pair = **result;
  // Set before the pair is stored, so this process goes on with the new token even when storing
  // fails.
  inner_->set_access_token(core::text_of(pair.access_token));
  // The log below reads server() without a check. That holds because store_pair builds its errors
  // with keystore(), which makes Server errors; another kind of error added there would break it.
  if (auto stored_pair = co_await store_pair(pair); !stored_pair) {
    // The server spent the old refresh token: keep the new pair rather
    // than fall back to the rejected one.
    client::log::warn(kSessionApiTarget, "vers tokenpaar niet opgeslagen; het blijft in het geheugen",
                      {{"reden", stored_pair.error().server()->message}});
    std::lock_guard guard(unsaved_mutex_);
    // `rejected` is kept as the replaced token: load_access_token compares the store with it to
    // see whether the store is still behind.
    unsaved_ = Unsaved{pair.access_token, pair.refresh_token, rejected};
  } else {
    std::lock_guard guard(unsaved_mutex_);
    // An older unsaved pair is out of date once this one is stored, and must not be preferred over
    // it.
    unsaved_.reset();
  }
  client::log::info(kSessionApiTarget, "sessie ververst");
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> SessionApi::refresh_session_tokens(std::optional<SecretString> rejected) {
  client::log::debug(kSessionApiTarget, "toegangstoken geweigerd; sessie herstellen");
  auto taken = co_await take_refresh_lease(rejected);
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  // False means the holder's token was adopted while waiting; the lease was not taken, so there is
  // none to release.
  if (!*taken) co_return ApiResult<void>{};
  auto outcome = co_await refresh_under_lease(rejected);
  // Released after a failed refresh as well, so that others need not wait for it. A failed release
  // is only logged and leaves the outcome as it is.
  if (auto released = co_await leases_->release_refresh_lease(holder_); !released) {
    client::log::warn(kSessionApiTarget, "verversingslease niet vrijgegeven: " + sync_error_text(released.error()));
  }
  co_return outcome;
}

// Runs op once, and a second time only after an unauthorized answer and a successful refresh; the
// second answer is returned whatever it is, so a token refused again cannot cause a loop. Op lives
// in this coroutine's frame, which keeps its captures alive through both calls, and it must leave
// them intact for the repeat.
template <class T, class Op>
asio::awaitable<ApiResult<T>> SessionApi::call_with_refresh(Op op) {
  auto token = co_await load_access_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  // A reference of its own keeps the backend alive across the suspensions.
  auto inner = inner_;
  auto first = co_await op(*inner);
  if (first || !is_unauthorized(first.error())) co_return first;
  auto refreshed = co_await refresh_session_tokens(std::move(*token));
  if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()));
  co_return co_await op(*inner);
}

namespace w = client::wire;

asio::awaitable<ApiResult<std::vector<w::FolderSummary>>> SessionApi::list_folders() {
  // The lambda is a plain function that hands back the backend's awaitable; call_with_refresh
  // awaits it.
  auto op = [](SessionBackend& b) { return b.list_folders(); };
  co_return co_await call_with_refresh<std::vector<w::FolderSummary>>(op);
}
asio::awaitable<ApiResult<w::FolderInfo>> SessionApi::get_folder(api::Uuid folder) {
  auto op = [folder](SessionBackend& b) { return b.get_folder(folder); };
  co_return co_await call_with_refresh<w::FolderInfo>(op);
}
asio::awaitable<ApiResult<w::ChangesPage>> SessionApi::get_changes(api::Uuid folder, std::uint64_t after,
                                                                   std::uint32_t limit) {
  auto op = [folder, after, limit](SessionBackend& b) { return b.get_changes(folder, after, limit); };
  co_return co_await call_with_refresh<w::ChangesPage>(op);
}
asio::awaitable<ApiResult<api::CreatedFolder>> SessionApi::create_folder(api::NewFolderRequest request) {
  // The request is moved into the lambda but passed on without a move, because a repeat needs it
  // whole. The same goes for the other methods that own their arguments.
  auto op = [request = std::move(request)](SessionBackend& b) { return b.create_folder(request); };
  co_return co_await call_with_refresh<api::CreatedFolder>(op);
}
asio::awaitable<ApiResult<api::FolderHead>> SessionApi::append_change(api::Uuid folder, core::Bytes signed_change,
                                                                      std::optional<core::Bytes> payload,
                                                                      std::optional<core::Bytes> ring_blob) {
  auto op = [folder, signed_change = std::move(signed_change), payload = std::move(payload),
             ring_blob = std::move(ring_blob)](SessionBackend& b) {
    return b.append_change(folder, signed_change, payload, ring_blob);
  };
  co_return co_await call_with_refresh<api::FolderHead>(op);
}
asio::awaitable<ApiResult<std::vector<w::HeadEntry>>> SessionApi::get_heads(api::Uuid folder) {
  auto op = [folder](SessionBackend& b) { return b.get_heads(folder); };
  co_return co_await call_with_refresh<std::vector<w::HeadEntry>>(op);
}
asio::awaitable<ApiResult<void>> SessionApi::put_head(api::Uuid folder, core::Bytes signed_head) {
  auto op = [folder, signed_head = std::move(signed_head)](SessionBackend& b) {
    return b.put_head(folder, signed_head);
  };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<bool>> SessionApi::has_block(api::Uuid folder, api::BlockHash hash) {
  auto op = [folder, hash](SessionBackend& b) { return b.has_block(folder, hash); };
  co_return co_await call_with_refresh<bool>(op);
}
// The repeat after a refresh sends the caller's buffer again: nothing is copied.
asio::awaitable<ApiResult<void>> SessionApi::put_block(api::Uuid folder, api::BlockHash hash, core::ByteView content) {
  // The view does not own its bytes: the caller must keep them alive and unchanged until the call
  // has ended, refresh and repeat included.
  auto op = [folder, hash, content](SessionBackend& b) { return b.put_block(folder, hash, content); };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<core::Bytes>> SessionApi::get_block(api::Uuid folder, api::BlockHash hash,
                                                              std::uint64_t max_size) {
  auto op = [folder, hash, max_size](SessionBackend& b) { return b.get_block(folder, hash, max_size); };
  co_return co_await call_with_refresh<core::Bytes>(op);
}
// A repeat after a refresh reads into the same buffer again.
asio::awaitable<ApiResult<std::size_t>> SessionApi::get_block_into(api::Uuid folder, api::BlockHash hash,
                                                                   core::MutableByteView into) {
  // The buffer has to stay valid until the whole call ends, and the size returned belongs to the
  // last attempt.
  auto op = [folder, hash, into](SessionBackend& b) { return b.get_block_into(folder, hash, into); };
  co_return co_await call_with_refresh<std::size_t>(op);
}
asio::awaitable<ApiResult<std::vector<w::get_purged::Row>>> SessionApi::get_purged(api::Uuid folder,
                                                                                   std::size_t most_rows) {
  auto op = [folder, most_rows](SessionBackend& b) { return b.get_purged(folder, most_rows); };
  co_return co_await call_with_refresh<std::vector<w::get_purged::Row>>(op);
}
asio::awaitable<ApiResult<std::vector<w::LinkInfo>>> SessionApi::list_links(api::Uuid folder) {
  auto op = [folder](SessionBackend& b) { return b.list_links(folder); };
  co_return co_await call_with_refresh<std::vector<w::LinkInfo>>(op);
}
asio::awaitable<ApiResult<void>> SessionApi::create_link(api::Uuid folder, api::NewLink link) {
  auto op = [folder, link = std::move(link)](SessionBackend& b) { return b.create_link(folder, link); };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<void>> SessionApi::update_link(api::Uuid folder, api::Uuid link, api::LinkUpdate update) {
  auto op = [folder, link, update = std::move(update)](SessionBackend& b) {
    return b.update_link(folder, link, update);
  };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<void>> SessionApi::delete_link(api::Uuid folder, api::Uuid link) {
  auto op = [folder, link](SessionBackend& b) { return b.delete_link(folder, link); };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<std::vector<w::AppKeyInfo>>> SessionApi::list_app_keys(api::Uuid folder) {
  auto op = [folder](SessionBackend& b) { return b.list_app_keys(folder); };
  co_return co_await call_with_refresh<std::vector<w::AppKeyInfo>>(op);
}
asio::awaitable<ApiResult<void>> SessionApi::delete_app_key(api::Uuid folder, api::Uuid app_key) {
  auto op = [folder, app_key](SessionBackend& b) { return b.delete_app_key(folder, app_key); };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<w::ContactInfo>> SessionApi::lookup_contact(std::string email) {
  auto op = [email = std::move(email)](SessionBackend& b) { return b.lookup_contact(email); };
  co_return co_await call_with_refresh<w::ContactInfo>(op);
}
asio::awaitable<ApiResult<std::vector<w::OwnDevice>>> SessionApi::list_devices() {
  auto op = [](SessionBackend& b) { return b.list_devices(); };
  co_return co_await call_with_refresh<std::vector<w::OwnDevice>>(op);
}
asio::awaitable<ApiResult<void>> SessionApi::revoke_device(api::Uuid writer) {
  auto op = [writer](SessionBackend& b) { return b.revoke_device(writer); };
  co_return co_await call_with_refresh<void>(op);
}
asio::awaitable<ApiResult<w::ReauthStart>> SessionApi::reauth_start() {
  auto op = [](SessionBackend& b) { return b.reauth_start(); };
  co_return co_await call_with_refresh<w::ReauthStart>(op);
}
// Loads the token so that the backend uses the current one, but does not refresh or repeat: the
// challenge token and the answer are moved into the single call, and an unauthorized answer goes
// straight to the caller.
asio::awaitable<ApiResult<void>> SessionApi::reauth_finish(core::SecretString challenge_token,
                                                           api::SecondFactorAnswer answer) {
  auto token = co_await load_access_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  // No refresh follows that would need the rejected token, so this copy is dropped before the
  // call.
  token->reset();
  auto inner = inner_;
  co_return co_await inner->reauth_finish(std::move(challenge_token), std::move(answer));
}
std::string SessionApi::server_url() const { return inner_->server_url(); }

// Follows the same path as call_with_refresh: load the token, try, refresh on unauthorized, try
// once more. Only opening the stream is covered; errors while reading it later do not come through
// here.
asio::awaitable<ApiResult<api::EventStream>> SessionApi::open_event_stream() {
  auto token = co_await load_access_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  auto inner = inner_;
  auto first = co_await inner->open_event_stream();
  if (first || !is_unauthorized(first.error())) co_return first;
  auto refreshed = co_await refresh_session_tokens(std::move(*token));
  if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()));
  co_return co_await inner->open_event_stream();
}

asio::awaitable<client::ClientResult<void>> SessionApi::restore_session() {
  // There is no failed request here, so the token the backend now uses counts as the rejected one.
  // A different token in the store is then adopted without spending the refresh token.
  auto refreshed = co_await refresh_session_tokens(inner_->current_access_token());
  if (!refreshed) co_return tl::unexpected(client::client_error_from_api(std::move(refreshed.error())));
  co_return client::ClientResult<void>{};
}

}  // namespace lockwren::sync
