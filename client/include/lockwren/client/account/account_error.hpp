#pragma once
// AccountError: the error of the account operations (enrolment, login,
// second factor, password, recovery, invitations). Fifteen kinds in a fixed
// order; the application acts on the kind and shows the ClientError that
// travels beside it (AccountFailure).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/errors/client_error.hpp>

namespace lockwren::client::account {

inline constexpr std::size_t kMinPasswordChars = 10;
// The fixed wait of "too_many_attempts"; the server's own retry time is not read.
inline constexpr std::uint64_t kRateLimitSeconds = 900;

class AccountError {
 public:
  enum class Kind : std::uint8_t {
    offline,
    server,
    wrong_password,
    wrong_code,
    rate_limited,
    device_revoked,
    other_account,
    old_password_needed,
    password_too_short,
    invalid_invitation,
    enrollment_spent,
    recovery_refused,
    not_logged_in,
    protocol,
    profile,
  };

  AccountError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  static AccountError server(std::string kind) { return AccountError(Kind::server, std::move(kind)); }
  static AccountError protocol(std::string kind) { return AccountError(Kind::protocol, std::move(kind)); }
  static AccountError profile(std::string kind) { return AccountError(Kind::profile, std::move(kind)); }
  static AccountError rate_limited(std::uint64_t seconds) {
    AccountError e(Kind::rate_limited);
    e.seconds_ = seconds;
    return e;
  }

  Kind kind() const { return kind_; }
  // The server, protocol or profile kind text; empty for the other kinds.
  const std::string& detail() const { return detail_; }
  std::uint64_t seconds() const { return seconds_; }
  friend bool operator==(const AccountError&, const AccountError&) = default;

 private:
  AccountError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t seconds_ = 0;
};

// The display text of the kind ("Er is geen verbinding met de server.", ...).
std::string account_error_display(const AccountError& error);

// The error pair every failing account operation returns.
struct AccountFailure {
  AccountError error;
  ClientError source;
};
template <class T>
using AccountResult = tl::expected<T, AccountFailure>;

AccountError account_error_from_client(const ClientError& error);
// The ClientError that carries the account error's user text.
ClientError account_error_text(AccountError error);
// The pair of an error this layer makes itself.
AccountFailure describe_account_error(AccountError error);
AccountFailure account_protocol_error(std::string kind);
AccountFailure account_error_with_source(ClientError error);
AccountFailure account_error_from_api(api::ApiError error);
AccountFailure account_error_with_api_source(AccountError error, api::ApiError source);
// Login, second-factor and re-authentication calls: "unauthorized" is a wrong code.
AccountFailure login_error_from_api(api::ApiError error);
// Recovery calls: "unauthorized" is a refused recovery.
AccountFailure recovery_error_from_api(api::ApiError error);
// Invitation calls: "not_found" is an invalid invitation.
AccountError invitation_error_from_api(api::ApiError error);
// A profile store failure: the damaged profile keeps its kind, any other is
// "profile_io".
AccountFailure account_error_from_profile(ClientError error);

}  // namespace lockwren::client::account
