#pragma once
// The enrolment's flow steps: the unfinished sign-up check, the token of a
// pasted link, and the authenticator confirmation with its finish, resume
// and storing of the device's secrets. The caller holds the flow lock for the
// whole step; key work runs on the given pool.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/app/commands.hpp>
#include <lockwren/app/flow_edges.hpp>
#include <lockwren/app/flow_error.hpp>
#include <lockwren/app/flow_state.hpp>
#include <lockwren/app/secrets.hpp>
#include <lockwren/client/account/account_error.hpp>
#include <lockwren/client/account/ffi_error.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::app {

// Sets the enrolment's unfinished_signup_email: none without "profiel.json"
// or with a key in "kek.dpapi"; the profile's e-mail (empty when unreadable)
// when the key is missing. A key file that cannot be read or opened is the
// error, and the record stays as it was.
tl::expected<void, client::account::FfiError> find_unfinished_signup(PendingEnrolment& enrolment,
                                                                     const LocalFiles& files);

// The token of a cleaned link: the server's own link prefix (server address
// and "/uitnodiging#") taken off, or the whole text as a bare token; it must
// be 32 bytes of unpadded base64url (invalid_invitation otherwise).
client::account::AccountResult<core::SecretString> invitation_token(std::string_view cleaned,
                                                                    std::string_view server_address);

// The body of code_app_bevestigen: fetches a missing secret, finishes the
// first confirmation or resumes a half-done one, and writes the outcome
// (message, hint, resuming, a new QR code, or the recovery code on screen)
// into the flow.
// The host's pool and data protection are reached only when a code is
// checked. The typed code stays the caller's to wipe.
boost::asio::awaitable<void> confirm_authenticator(FlowState& flow, Host& host, const std::string& code);

}  // namespace lockwren::app
