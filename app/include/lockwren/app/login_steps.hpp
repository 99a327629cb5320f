#pragma once
// The login of this device, as the flow runs it: the password step gives a
// LoginAttempt, the code step (login_with_code) completes it. The enrolment
// uses the same two steps to finish a half-done account on this device, and
// any flow that has to log in again can reuse them.
//
// The caller holds the flow lock for the whole step; key derivation runs on
// the given blocking pool. Secret copies are wiped whatever the outcome.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/client/account/login.hpp>
#include <lockwren/client/async_mutex.hpp>
#include <lockwren/core/bytes.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::app {

inline constexpr std::string_view kTotpFactor = "totp";

// The server's second-factor challenge until a code arrives. The login state
// is taken out by the first code step that runs on it, under `mutex`; from
// then on the attempt cannot complete a login.
struct LoginAttempt {
  std::vector<std::string> factors;      // the server's names, in its order
  bool needs_previous_password = false;  // a stored profile the typed password did not open
  client::AsyncMutex mutex;
  std::optional<client::account::PendingLogin> state;
};

// What a completed login hands to persist_login_secrets.
struct LoginResult {
  std::string writer_id;  // hyphenated UUID text
  core::SecretBytes kek;
};

template <class T>
using FfiResult = tl::expected<T, client::account::FfiError>;

// The password step: storage "path" for a relative data directory before
// anything else; the address trimmed and lower-cased; the stored profile of
// this account opened with the password when it matches.
boost::asio::awaitable<FfiResult<std::shared_ptr<LoginAttempt>>> login_with_password(
    boost::asio::thread_pool& pool, std::filesystem::path data_dir, std::string server, std::string email,
    core::SecretString password, std::string device_name);

// The password step for the flow's login: not_now without an address or a
// password; on success the attempt replaces login.attempt when the account
// offers the authenticator app, else the password is forgotten and the step
// fails with passkey_login. A failure leaves login.attempt as it was.
boost::asio::awaitable<tl::expected<void, FlowError>> start_login(boost::asio::thread_pool& pool, PendingLogin& login);
// start_login; on any failure the typed password is forgotten.
boost::asio::awaitable<tl::expected<void, FlowError>> submit_credentials(boost::asio::thread_pool& pool,
                                                                         PendingLogin& login);
// The password step for the enrolment's own address and password (no factor
// check, nothing forgotten on failure); the attempt replaces the enrolment's.
boost::asio::awaitable<tl::expected<void, FlowError>> start_enrolment_login(boost::asio::thread_pool& pool,
                                                                            PendingEnrolment& enrolment);

// The code step. not_logged_in when the login state was already taken. A
// stored profile the password did not open needs the previous password
// (old_password_needed without one, or when it does not open it); the login
// state then stays in the attempt. Otherwise the state is taken out before
// the server is asked.
boost::asio::awaitable<FfiResult<LoginResult>> login_with_code(boost::asio::thread_pool& pool, std::string code,
                                                               std::optional<core::SecretString> previous_password,
                                                               std::shared_ptr<LoginAttempt> attempt);

// Whether a failed code step was the code itself: a rejected code, or an
// attempt whose login state was already taken. Other failures (an expired
// session, local storage) have their own text.
bool code_was_refused(const client::account::FfiError& error);

// persist_login_secrets on the blocking pool.
boost::asio::awaitable<SecretResult<void>> persist_login_secrets_on(boost::asio::thread_pool& pool,
                                                                    platform::DataProtection& protection,
                                                                    std::filesystem::path data_dir,
                                                                    LoginSecrets secrets);

// Wipes a kept secret and empties its slot.
void forget_secret(std::optional<core::SecretString>& secret);

// Overwrites a plain text's whole buffer when the scope ends, whichever way
// it ends: a normalised code lives in a coroutine frame on the heap.
struct WipeOnExit {
  std::string& text;
  explicit WipeOnExit(std::string& wiped) : text(wiped) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { core::secure_zero(text.data(), text.capacity()); }
};

// Sets the data directory aside under the current time and makes it afresh
// with its "tmp" directory, so this system continues as a new device.
tl::expected<void, client::account::FfiError> set_aside_earlier_data(const AppPaths& paths);

}  // namespace lockwren::app
