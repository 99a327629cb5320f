#pragma once
// The account steps of the recovery's new-password page command, and the
// data-directory services they rely on. Before the recovery completes, the
// data directory of an earlier login on this system (a profile, or the
// protected files an unfinished sign-up left) is set aside: renamed to
// "<name>-opzij-<seconds since 1970>" beside itself, with "-2", "-3" and so
// on while that name is taken. Nothing in it is removed. The system then
// becomes a new device of the recovered account.
//
// Every call blocks for its file work except choose_recovery_password,
// which runs the completion's key work on the blocking pool; its caller
// holds the flow state exclusively for the whole step.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/account/account_flow.hpp>
#include <lockwren/client/account/ffi_error.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::account {

inline constexpr std::string_view kSetAsideInfix = "-opzij-";
inline constexpr std::string_view kPasswordsDifferText = "De twee wachtwoorden zijn niet gelijk.";

// The path when it is absolute, else storage "path".
tl::expected<std::filesystem::path, FfiError> require_absolute_path(const std::filesystem::path& path);

// The current time as decimal seconds since 1970; "0" before 1970.
std::string unix_time_string();

// Whether "profiel.json" exists in the data directory.
bool profile_exists(const std::filesystem::path& data_dir);

// Renames the data directory beside itself as above, never over an existing
// name; the new path, or storage "io".
tl::expected<std::filesystem::path, FfiError> set_aside_data_dir(const std::filesystem::path& data_dir,
                                                                 std::string_view time);

// Without "profiel.json" but with one of the three protected files, sets the
// data directory aside under the current time: whether it did, or the
// failure of set_aside_data_dir.
tl::expected<bool, FfiError> set_aside_unfinished_signup(const std::filesystem::path& data_dir);

// A command step's failure: one of the flow's own texts, or a facade error.
using FlowFailure = std::variant<std::string, FfiError>;
// The own text, or user_error_text of the facade error.
std::string flow_error_text(const FlowFailure& failure);

// "Kies een wachtwoord van minstens 10 tekens. Drie of vier woorden achter
// elkaar is goed."
std::string password_too_short_text();

// The command steps of the new password: the flow's recovery record must
// hold its recovery at the password step (2) with an e-mail address (else
// "Dat kan nu nog niet. Begin opnieuw."); the password must have 10
// characters and equal the repeated one (the flow's texts); an earlier
// login's data directory, or an unfinished sign-up's, is set aside (a
// profile's setting aside also sets data_dir_set_aside); then
// complete_recovery. On success the recovery leaves the record, whose step
// becomes 3, and the flow's enrolment record holds the new enrolment, ready,
// with the e-mail address, the account kind "user" and the new password. On
// failure the flow is left as it was (a directory set aside stays aside).
boost::asio::awaitable<tl::expected<void, FlowFailure>> choose_recovery_password(
    boost::asio::thread_pool& pool, FlowState& flow, std::filesystem::path data_dir, bool& data_dir_set_aside,
    core::SecretString new_password, core::SecretString repeated);

}  // namespace lockwren::client::account
