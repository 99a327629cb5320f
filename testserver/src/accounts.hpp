#pragma once
// Accounts: login, invitations, enrolment, tokens, step-up, devices (in
// api_account.cpp); recovery, password change and contacts (api_recovery.cpp).
#include "server_state.hpp"

namespace lockwren::testserver {

class Accounts {
 public:
  explicit Accounts(ServerState& s) : s_(s) {}

  Reply prelogin(const Request& r);
  Reply password(const Request& r);
  Reply second_factor(const Request& r);
  Reply device_login(const Request& r);
  Reply invitation_lookup(const Request& r);
  Reply invitation_accept(const Request& r);
  Reply totp_start(const Request& r);
  Reply totp_finish(const Request& r);
  Reply refresh(const Request& r);
  Reply logout(const Request& r);
  Reply reauth_start(const Request& r);
  Reply reauth_finish(const Request& r);
  Reply list_devices(const Request& r);
  Reply revoke_device(const Request& r, const Id& writer);

  Reply recovery_start(const Request& r);
  Reply recovery_second_factor(const Request& r);
  Reply recovery_complete(const Request& r);
  Reply renew_recovery_code(const Request& r);
  Reply change_password(const Request& r);
  Reply contact_lookup(const Request& r);

 private:
  // A new session for the device: its token pair and the account's records.
  wire::SessionResponse session_response(Conn& c, const Id& user, const Id& writer);
  wire::AccountInfo account_info(Conn& c, const Id& user);
  // The TOTP step the code matches, now spent; nullopt for a wrong or replayed code.
  std::optional<std::int64_t> totp_check(Conn& c, const Id& user, const std::string& code);

  ServerState& s_;
};

}  // namespace lockwren::testserver
