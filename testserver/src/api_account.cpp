// Login, invitations, enrolment, tokens, step-up and devices.
#include "accounts.hpp"
#include "layouts.hpp"
#include "totp.hpp"

#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>

#include <cctype>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {

// Takes a user from password or invitation to a session, passing state between requests as random
// tokens of which the database holds hashes. password() issues a login token, second_factor()
// trades it for a session on a known device or for a device token, and device_login() spends that
// to add a device. An invitation runs through invitation_accept(), totp_start() and totp_finish(),
// which activates the account. Handlers work in one transaction and share the clock and the
// attempt limits in ServerState; several commit before an error reply, because a spent token or
// voided registration must stay so.
Reply wrong_code() { return error_reply(401, "unauthorized", "De code klopt niet of is verlopen."); }

// A token's owner, plus the session it was issued in. Login and device tokens have no session;
// reauth tokens do, and reauth_finish() compares it.
struct TokenRow {
  Id user{};
  std::optional<std::int64_t> session;
};

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '@') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace

namespace {
// Spends a one-time token of `kind` whatever follows; nullopt when it is
// unknown, spent or expired.
std::optional<TokenRow> spend_token(Conn& c, const Hash& hash, std::string_view kind, std::int64_t now) {
  // The kind is part of the lookup, so a token presented to the wrong endpoint is not found and
  // also not spent.
  auto q = c.query("SELECT user_id, session_id, expires_ms, spent FROM tokens WHERE token_hash = ? AND kind = ?");
  q.with(hash, kind);
  if (!q.step()) return std::nullopt;
  TokenRow row{q.id(0), q.is_null(1) ? std::nullopt : std::optional(q.i64(1))};
  // Decided from the row as it was before the update below. A token whose expiry equals now has
  // already expired.
  bool usable = q.i64(3) == 0 && q.i64(2) > now;
  // Lasts only if the caller commits, so callers commit on their failure paths too.
  c.query("UPDATE tokens SET spent = 1 WHERE token_hash = ?").with(hash).run();
  if (!usable) return std::nullopt;
  return row;
}

// A device certificate for `user`, signed with the account's key, whose writer
// id is new for the account.
tl::expected<core::WriterCert, Reply> check_device_cert(Conn& c, const Id& user, ByteView cert) {
  auto v = read_writer_cert(cert);
  if (!v || v->kind != core::WriterKind::Device) return tl::unexpected(err_invalid("writer_cert"));
  auto q = c.query("SELECT account_public_keys FROM accounts WHERE user_id = ?");
  q.with(user);
  if (!q.step()) return tl::unexpected(err_invalid("writer_cert"));
  // The core's own check: device scope and no folder, this user, the account's signature.
  auto keys = read_account_keys(q.blob(0));
  if (!keys || !core::check_writer_cert(*v, *keys)) return tl::unexpected(err_invalid("writer_cert"));
  // Revoked devices count as well, as their rows are kept: a writer id cannot return to the same
  // account after revocation.
  auto d = c.query("SELECT 1 FROM devices WHERE user_id = ? AND writer_id = ?");
  d.with(user, v->writer_id);
  if (d.step()) return tl::unexpected(err_conflict());
  return *v;
}

// Gives the device's name and its decoded certificate bytes, or nullopt when the object is absent,
// a member is missing or not a string, or the base64url is bad. The certificate itself is not
// checked here; that is left to check_device_cert() or the comparison in second_factor().
std::optional<std::pair<std::string, Bytes>> device_member(const Json* device) {
  if (!device || !device->contains("name") || !(*device)["name"].is_string() || !device->contains("writer_cert") ||
      !(*device)["writer_cert"].is_string())
    return std::nullopt;
  auto cert = b64url_decode((*device)["writer_cert"].get<std::string>());
  if (!cert) return std::nullopt;
  return std::make_pair((*device)["name"].get<std::string>(), std::move(*cert));
}

}  // namespace

// An address without an active account, pending ones included, also gets a 200, with parameters
// from fake_kdf_params(), so the status does not show whether the account exists.
Reply Accounts::prelogin(const Request& r) {
  Body b(r.body);
  auto email = b.text("email");
  if (!email) return err_invalid("email");
  auto norm = normalise_email(*email);
  auto c = s_.db->acquire();
  auto q = c->query("SELECT kdf_params FROM accounts WHERE email = ? AND status = 'active'");
  q.with(norm);
  return record_reply(200, wire::prelogin::R{q.step() ? q.blob(0) : s_.fake_kdf_params(norm)});
}

// First step of login: compares the hash of the given key with the stored one and issues a login
// token for second_factor(). Failures count per account when the address is known and per
// normalised address otherwise, with the same 401 text for both. A correct password does not
// report success to the limiter; second_factor() does that once the code is right too.
Reply Accounts::password(const Request& r) {
  Body b(r.body);
  auto email = b.text("email");
  auto auth_key = b.bytes("auth_key");
  if (!email || !auth_key) return err_invalid();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto norm = normalise_email(*email);
  auto q = c->query("SELECT user_id, auth_hash FROM accounts WHERE email = ? AND status = 'active'");
  q.with(norm);
  if (!q.step()) {
    auto key = "address:" + norm;
    if (s_.limits.limited(key)) return too_many_attempts();
    s_.limits.failed(key);
    return error_reply(401, "unauthorized", "Het wachtwoord klopt niet.");
  }
  auto user = q.id(0);
  // second_factor() and reauth_finish() use this same key, so wrong passwords and wrong codes add
  // up in one count.
  auto limit_key = "account:" + wire::format_uuid(user);
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  auto stored = q.hash(1);
  auto given = s_.key_hash(*auth_key);
  // Compared in constant time, so the duration does not depend on how many leading bytes match.
  if (!prim::equal_ct(stored, given)) {
    s_.limits.failed(limit_key);
    return error_reply(401, "unauthorized", "Het wachtwoord klopt niet.");
  }
  auto token = new_token();
  c->query("INSERT INTO tokens(token_hash, kind, user_id, expires_ms) VALUES(?, 'login', ?, ?)")
      .with(s_.token_hash(token), user, s_.clock.now_ms() + kChallengeLifetimeMs)
      .run();
  t.commit();
  return record_reply(200, wire::PasswordResponse{core::SecretString(token), {"totp"}, std::nullopt});
}

// Second step of login. With a device in the request it opens a session for that enrolled device;
// without one it returns a device token and the account's records, from which the client can set
// up a new device through device_login().
Reply Accounts::second_factor(const Request& r) {
  Body b(r.body);
  auto challenge = b.text("challenge_token");
  if (!challenge) return err_invalid("challenge_token");
  auto code = b.text("totp_code");
  std::optional<std::pair<std::string, Bytes>> device;
  if (b.has("device")) {
    device = device_member(b.object("device"));
    if (!device) return err_invalid("device");
  }
  auto c = s_.db->acquire();
  Txn t(*c, true);
  // Spent before the code is looked at, so each guess at a code costs a new password login. The
  // limit check comes after it because the account is known only from the token's row.
  auto row = spend_token(*c, s_.token_hash(*challenge), "login", s_.clock.now_ms());
  if (row && s_.limits.limited("account:" + wire::format_uuid(row->user))) {
    t.commit();
    return too_many_attempts();
  }
  // The order matters: row and code are dereferenced only once both are known to exist. A missing
  // code counts as a failed attempt.
  if (!row || !code || !totp_check(*c, row->user, *code)) {
    if (row) s_.limits.failed("account:" + wire::format_uuid(row->user));
    t.commit();
    return wrong_code();
  }
  s_.limits.succeeded("account:" + wire::format_uuid(row->user));
  Reply reply;
  if (device) {
    auto cert = read_writer_cert(device->second);
    if (!cert) {
      t.commit();
      return error_reply(403, "forbidden", "Dit apparaat is afgemeld of onbekend.");
    }
    auto q = c->query("SELECT writer_cert, revoked FROM devices WHERE user_id = ? AND writer_id = ?");
    q.with(row->user, cert->writer_id);
    // The certificate must equal the enrolled one byte for byte, which is why its signature is not
    // checked again. The commit on refusal keeps both the login token and the TOTP step spent.
    if (!q.step() || q.i64(1) != 0 || q.blob(0) != device->second) {
      t.commit();
      return error_reply(403, "forbidden", "Dit apparaat is afgemeld of onbekend.");
    }
    reply = record_reply(200, session_response(*c, row->user, cert->writer_id));
  } else {
    auto token = new_token();
    c->query("INSERT INTO tokens(token_hash, kind, user_id, expires_ms) VALUES(?, 'device', ?, ?)")
        .with(s_.token_hash(token), row->user, s_.clock.now_ms() + kChallengeLifetimeMs)
        .run();
    reply = record_reply(200, wire::DeviceSetupResponse{core::SecretString(token), account_info(*c, row->user)});
  }
  t.commit();
  return reply;
}

// Registers a new device with the token from second_factor() and opens its first session. A
// refused certificate still commits the spent token, so the user has to log in again to retry.
Reply Accounts::device_login(const Request& r) {
  Body b(r.body);
  auto token = b.text("device_token");
  auto device = device_member(b.object("device"));
  if (!token || !device) return err_invalid();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto row = spend_token(*c, s_.token_hash(*token), "device", s_.clock.now_ms());
  if (!row) {
    t.commit();
    return err_unauthorized();
  }
  auto cert = check_device_cert(*c, row->user, device->second);
  if (!cert) {
    t.commit();
    return cert.error();
  }
  c->query(
       "INSERT INTO devices(user_id, writer_id, name, writer_cert, created_ms) "
       "VALUES(?, ?, ?, ?, ?)")
      .with(row->user, cert->writer_id, device->first, device->second, s_.clock.now_ms())
      .run();
  auto session = session_response(*c, row->user, cert->writer_id);
  t.commit();
  return record_reply(200, session);
}

// Shows whom an invitation is for without using it up. There is no account to count against yet,
// so failures are counted per remote address.
Reply Accounts::invitation_lookup(const Request& r) {
  Body b(r.body);
  auto token = b.text("token");
  if (!token) return err_invalid("token");
  auto limit_key = "lookup:" + r.remote;
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  auto c = s_.db->acquire();
  auto q = c->query(
      "SELECT user_id, email, role FROM invitations WHERE token_hash = ? AND finished = 0 AND "
      "expires_ms > ?");
  q.with(s_.token_hash(*token), s_.clock.now_ms());
  if (!q.step()) {
    s_.limits.failed(limit_key);
    return error_reply(404, "not_found", "Deze uitnodiging is ongeldig of verlopen.");
  }
  s_.limits.succeeded(limit_key);
  return record_reply(200, wire::InvitationInfo{q.id(0), q.text(1), q.text(2)});
}

// Creates a pending account from an invitation and returns an enrolment token for totp_start().
// The invitation stays unfinished until totp_finish(), so a user who stops halfway can accept
// again with the same link token.
Reply Accounts::invitation_accept(const Request& r) {
  Body b(r.body);
  auto token = b.text("token");
  auto keys = b.bytes("account_public_keys");
  auto auth_key = b.bytes("auth_key");
  auto kdf = b.bytes("kdf_params");
  auto recovery_auth = b.bytes("recovery_auth");
  auto wrapped = b.bytes("wrapped_account_secret");
  auto wrapped_recovery = b.bytes("wrapped_recovery_secret");
  if (!token || !keys || !auth_key || !kdf || !recovery_auth || !wrapped || !wrapped_recovery) return err_invalid();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto inv_hash = s_.token_hash(*token);
  auto q = c->query(
      "SELECT user_id, email FROM invitations WHERE token_hash = ? AND finished = 0 AND "
      "expires_ms > ?");
  q.with(inv_hash, s_.clock.now_ms());
  if (!q.step()) return error_reply(404, "not_found", "Deze uitnodiging is ongeldig of verlopen.");
  auto user = q.id(0);
  auto email = q.text(1);
  auto key_view = read_account_keys(*keys);
  // The user id and e-mail come from the invitation, not from the request; public keys made out to
  // another user id are refused, since device certificates are later checked against these keys.
  if (auth_key->size() != 32 || recovery_auth->size() != 32 || !is_kdf_params(*kdf) ||
      wrapped->size() != kWrappedSecretSize || wrapped_recovery->size() != kWrappedSecretSize || !key_view ||
      key_view->user_id != user)
    return err_invalid();
  auto now = s_.clock.now_ms();
  // A repeated accept replaces the pending account and voids its enrolment.
  c->query("DELETE FROM accounts WHERE user_id = ? AND status = 'pending'").with(user).run();
  // Without this, an enrolment token from an earlier accept could still activate the account that
  // now holds the new keys.
  c->query("UPDATE enrolments SET voided = 1 WHERE invitation = ?").with(inv_hash).run();
  c->query(
       "INSERT INTO accounts(user_id, email, status, auth_hash, kdf_params, "
       "wrapped_account_secret, account_public_keys, recovery_hash, wrapped_recovery_secret, "
       "created_ms) VALUES(?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?)")
      .with(user, email, s_.key_hash(*auth_key), *kdf, *wrapped, *keys, s_.key_hash(*recovery_auth), *wrapped_recovery,
            now)
      .run();
  // Stored with the invitation's hash, through which totp_finish() finds the invitation to close
  // and a repeated accept finds the enrolment to void.
  auto enrolment = new_token();
  c->query(
       "INSERT INTO enrolments(token_hash, user_id, origin, invitation, expires_ms) "
       "VALUES(?, ?, 'invitation', ?, ?)")
      .with(s_.token_hash(enrolment), user, inv_hash, now + kEnrolmentLifetimeMs)
      .run();
  t.commit();
  return record_reply(200, wire::invitations_accept::R{core::SecretString(enrolment)});
}

// Issues a fresh TOTP secret under an enrolment. The enrolment token is not spent, so this can be
// called again after a wrong code or a lost secret.
Reply Accounts::totp_start(const Request& r) {
  Body b(r.body);
  auto token = b.text("enrollment_token");
  if (!token) return err_invalid("enrollment_token");
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto enrol = s_.token_hash(*token);
  auto q = c->query(
      "SELECT e.user_id, a.email FROM enrolments e JOIN accounts a ON a.user_id = e.user_id "
      "WHERE e.token_hash = ? AND e.spent = 0 AND e.voided = 0 AND e.expires_ms > ?");
  q.with(enrol, s_.clock.now_ms());
  if (!q.step()) return err_unauthorized();
  auto email = q.text(1);
  // Only the newest secret can be confirmed; codes from one shown earlier no longer lead to a
  // registration.
  c->query("UPDATE registrations SET voided = 1 WHERE enrolment = ?").with(enrol).run();
  core::SecretArray<20> secret;
  core::system_random().fill(secret.mutable_view());
  auto reg = new_token();
  // The secret is stored sealed. Its readable form goes out once, in the URI below, where its 20
  // bytes take 32 base32 characters (160 bits at 5 each).
  c->query("INSERT INTO registrations(token_hash, enrolment, secret, expires_ms) VALUES(?, ?, ?, ?)")
      .with(s_.token_hash(reg), enrol, s_.seal_secret(secret), s_.clock.now_ms() + kRegistrationLifetimeMs)
      .run();
  t.commit();
  wire::TotpEnrollStart reply{
      core::SecretString(reg),
      core::SecretString("otpauth://totp/Lockwren:" + percent_encode(email) + "?secret=" + base32_encode(secret) +
                         "&issuer=Lockwren&algorithm=SHA1&digits=6&period=30")};
  auto out = record_reply(200, reply);
  // Must follow record_reply(), which still reads the URI.
  core::secure_zero(reply.otpauth_uri.data(), reply.otpauth_uri.size());
  return out;
}

// Ends an enrolment: the code proves that the user holds the new secret, after which the account
// becomes active, the device is added and a session opens, all in one transaction. For an
// enrolment of recovery origin it also puts the staged credentials in force.
Reply Accounts::totp_finish(const Request& r) {
  Body b(r.body);
  auto enrol_token = b.text("enrollment_token");
  auto reg_token = b.text("registration_token");
  auto code = b.text("code");
  auto factor_name = b.text("name");
  auto device = device_member(b.object("device"));
  if (!enrol_token || !reg_token || !code || !device) return err_invalid();
  // Counted per enrolment rather than per registration: each wrong code voids its registration, so
  // a count kept there would start anew with every secret.
  auto limit_key = "enrolment:" + core::to_hex(s_.token_hash(*enrol_token));
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto now = s_.clock.now_ms();
  auto enrol = s_.token_hash(*enrol_token);
  auto q = c->query(
      "SELECT user_id, origin, invitation, staged_auth_hash, staged_kdf, staged_wrapped "
      "FROM enrolments WHERE token_hash = ? AND spent = 0 AND voided = 0 AND expires_ms > ?");
  q.with(enrol, now);
  if (!q.step()) return err_unauthorized();
  auto user = q.id(0);
  auto origin = q.text(1);
  auto invitation = q.is_null(2) ? std::optional<Bytes>() : q.blob(2);
  // One staged column stands for all three; they are used only when it is filled.
  bool staged = !q.is_null(3);
  auto staged_auth = q.blob(3);
  auto staged_kdf = q.blob(4);
  auto staged_wrapped = q.blob(5);
  auto reg_hash = s_.token_hash(*reg_token);
  auto rq = c->query(
      "SELECT secret FROM registrations WHERE token_hash = ? AND enrolment = ? AND voided = 0 "
      "AND expires_ms > ?");
  // The registration must belong to this very enrolment; a valid token from another one is
  // refused.
  rq.with(reg_hash, enrol, now);
  if (!rq.step()) return err_unauthorized();
  auto sealed = rq.blob(0);
  auto secret = s_.open_secret(sealed);
  // A secret that cannot be unsealed takes the same path as a wrong code.
  auto step = secret ? totp_match(*secret, *code, now) : std::nullopt;
  if (!step) {
    // A wrong code voids this registration: the user starts over with a new secret.
    c->query("UPDATE registrations SET voided = 1 WHERE token_hash = ?").with(reg_hash).run();
    t.commit();
    s_.limits.failed(limit_key);
    return wrong_code();
  }
  auto cert = check_device_cert(*c, user, device->second);
  // Returns without a commit, and nothing has been written on this path, so the client can retry
  // with a corrected certificate while the code is still valid.
  if (!cert) return cert.error();
  if (origin == "recovery" && staged) {
    c->query(
         "UPDATE accounts SET auth_hash = ?, kdf_params = ?, wrapped_account_secret = ? "
         "WHERE user_id = ?")
        .with(staged_auth, staged_kdf, staged_wrapped, user)
        .run();
    // Has to come before session_response() below, or the session just opened for this user would
    // end with the old ones.
    s_.end_sessions(*c, "user_id = ?", user);
  }
  // Recording the matched step makes totp_check() refuse this same code at a following login.
  c->query(
       "UPDATE accounts SET status = 'active', totp_secret = ?, totp_last_step = ?, "
       "totp_name = ? WHERE user_id = ?")
      .with(sealed, *step, factor_name.value_or(""), user)
      .run();
  c->query(
       "INSERT INTO devices(user_id, writer_id, name, writer_cert, created_ms) "
       "VALUES(?, ?, ?, ?, ?)")
      .with(user, cert->writer_id, device->first, device->second, now)
      .run();
  c->query("UPDATE enrolments SET spent = 1 WHERE token_hash = ?").with(enrol).run();
  c->query("UPDATE registrations SET voided = 1 WHERE enrolment = ?").with(enrol).run();
  if (invitation) {
    c->query("UPDATE invitations SET finished = 1 WHERE token_hash = ?").with(*invitation).run();
  }
  auto session = session_response(*c, user, cert->writer_id);
  t.commit();
  // After the commit, so whoever reacts finds the ended sessions in the database.
  if (origin == "recovery") s_.notify_sessions_changed();
  return record_reply(200, session);
}

// Trades a refresh token for a new pair. The new hash overwrites the old in the session row, so a
// refresh token works once, and its lifetime starts again at each refresh. The session keeps its
// id, and with it its device and step-up time.
Reply Accounts::refresh(const Request& r) {
  Body b(r.body);
  auto token = b.text("refresh_token");
  if (!token) return err_invalid("refresh_token");
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto now = s_.clock.now_ms();
  auto q = c->query("SELECT id FROM sessions WHERE refresh_hash = ? AND ended = 0 AND refresh_expires_ms > ?");
  q.with(s_.token_hash(*token), now);
  if (!q.step()) return err_unauthorized();
  auto session = q.i64(0);
  auto access = new_token();
  auto next = new_token();
  c->query("UPDATE sessions SET refresh_hash = ?, refresh_expires_ms = ? WHERE id = ?")
      .with(s_.token_hash(next), now + kRefreshLifetimeMs, session)
      .run();
  c->query("INSERT INTO access_tokens(token_hash, session_id, expires_ms) VALUES(?, ?, ?)")
      .with(s_.token_hash(access), session, now + kAccessLifetimeMs)
      .run();
  t.commit();
  return record_reply(200, wire::TokenPair{core::SecretString(access), core::SecretString(next)});
}

// Ends the caller's own session. Clearing refresh_hash as well as setting ended leaves refresh()
// nothing to match; other sessions of the user go on.
Reply Accounts::logout(const Request& r) {
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  c->query("UPDATE sessions SET ended = 1, refresh_hash = NULL WHERE id = ?").with(caller.session).run();
  t.commit();
  s_.notify_sessions_changed();
  return empty_ok();
}

// Starts a step-up for a logged-in caller. The token is tied to the session as well as the user,
// because the step-up counts for that session alone.
Reply Accounts::reauth_start(const Request& r) {
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  auto token = new_token();
  c->query(
       "INSERT INTO tokens(token_hash, kind, user_id, session_id, expires_ms) "
       "VALUES(?, 'reauth', ?, ?, ?)")
      .with(s_.token_hash(token), caller.user, caller.session, s_.clock.now_ms() + kChallengeLifetimeMs)
      .run();
  t.commit();
  return record_reply(200, wire::ReauthStart{core::SecretString(token), {"totp"}, std::nullopt});
}

// Completes the step-up with a TOTP code and notes the time on the session, which revoke_device()
// reads. A wrong or missing code spends the challenge, so a retry begins at reauth_start().
Reply Accounts::reauth_finish(const Request& r) {
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  Body b(r.body);
  auto challenge = b.text("challenge_token");
  auto code = b.text("totp_code");
  if (!challenge) return err_invalid("challenge_token");
  auto limit_key = "account:" + wire::format_uuid(caller.user);
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  auto row = spend_token(*c, s_.token_hash(*challenge), "reauth", s_.clock.now_ms());
  // A challenge issued in another session of the same user fails here, as does a token without a
  // session.
  if (!row || row->session != caller.session || !code || !totp_check(*c, caller.user, *code)) {
    t.commit();
    s_.limits.failed(limit_key);
    return wrong_code();
  }
  s_.limits.succeeded(limit_key);
  c->query("UPDATE sessions SET step_up_ms = ? WHERE id = ?").with(s_.clock.now_ms(), caller.session).run();
  t.commit();
  return empty_ok();
}

// Lists the devices that are not revoked, oldest first and marking the one that asks. The writer
// id breaks ties, so devices created in the same millisecond keep a stable order.
Reply Accounts::list_devices(const Request& r) {
  auto call = s_.begin(r, Tx::Read);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  auto q = c->query(
      "SELECT writer_id, name, created_ms, writer_cert FROM devices WHERE user_id = ? AND "
      "revoked = 0 ORDER BY created_ms, writer_id");
  q.with(caller.user);
  wire::list_devices::R reply;
  while (q.step()) {
    auto writer = q.id(0);
    reply.devices.push_back(wire::OwnDevice{writer, q.text(1), writer == caller.writer,
                                            wire::DateTime::from_unix_millis(q.i64(2)), q.blob(3)});
  }
  return record_reply(200, reply);
}

// Revokes another device of the caller and ends its sessions in the same transaction, so there is
// no moment at which the device is revoked but still has a live session.
Reply Accounts::revoke_device(const Request& r, const Id& writer) {
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  // Zero means this session has had no step-up. The window's end is exclusive: after a step-up at
  // 5000, the call is refused from 5000 + kStepUpWindowMs on.
  if (caller.step_up_ms == 0 || caller.step_up_ms + kStepUpWindowMs <= s_.clock.now_ms())
    return error_reply(403, "step_up_required", "Bevestig eerst opnieuw dat jij het bent.");
  // The device in use cannot revoke itself; its session can be ended through logout().
  if (writer == caller.writer) return err_conflict();
  auto q = c->query("SELECT revoked FROM devices WHERE user_id = ? AND writer_id = ?");
  q.with(caller.user, writer);
  // An unknown device and one already revoked get the same 404, so a repeated call does not
  // succeed twice.
  if (!q.step() || q.i64(0) != 0) return err_not_found();
  c->query("UPDATE devices SET revoked = 1 WHERE user_id = ? AND writer_id = ?").with(caller.user, writer).run();
  c->query("UPDATE sessions SET ended = 1, refresh_hash = NULL WHERE user_id = ? AND writer_id = ?")
      .with(caller.user, writer)
      .run();
  t.commit();
  s_.notify_sessions_changed();
  return empty_ok();
}

// Reads the records a client needs to unlock its account secret. The account row must exist: the
// result of step() is not checked.
wire::AccountInfo Accounts::account_info(Conn& c, const Id& user) {
  auto q = c.query(
      "SELECT account_public_keys, wrapped_account_secret, kdf_params FROM accounts "
      "WHERE user_id = ?");
  q.with(user);
  q.step();
  return wire::AccountInfo{user, q.blob(0), q.blob(1), q.blob(2)};
}

// Writes within the caller's transaction, so the tokens returned work only after the caller
// commits. Callers must have checked the device first.
wire::SessionResponse Accounts::session_response(Conn& c, const Id& user, const Id& writer) {
  auto now = s_.clock.now_ms();
  auto access = new_token();
  auto refresh = new_token();
  c.query(
       "INSERT INTO sessions(user_id, writer_id, refresh_hash, refresh_expires_ms, created_ms) "
       "VALUES(?, ?, ?, ?, ?)")
      .with(user, writer, s_.token_hash(refresh), now + kRefreshLifetimeMs, now)
      .run();
  // Read before the next insert, which would replace it with the row id of the access token.
  auto session = c.last_rowid();
  c.query("INSERT INTO access_tokens(token_hash, session_id, expires_ms) VALUES(?, ?, ?)")
      .with(s_.token_hash(access), session, now + kAccessLifetimeMs)
      .run();
  return wire::SessionResponse{core::SecretString(access), core::SecretString(refresh), account_info(c, user)};
}

std::optional<std::int64_t> Accounts::totp_check(Conn& c, const Id& user, const std::string& code) {
  auto q = c.query("SELECT totp_secret, totp_last_step FROM accounts WHERE user_id = ?");
  q.with(user);
  if (!q.step() || q.is_null(0)) return std::nullopt;
  auto secret = s_.open_secret(q.blob(0));
  // With no step recorded yet, the lowest value lets any matching step through.
  std::int64_t last = q.is_null(1) ? INT64_MIN : q.i64(1);
  if (!secret) return std::nullopt;
  auto step = totp_match(*secret, code, s_.clock.now_ms());
  if (!step) return std::nullopt;
  // With last at 100, a code for step 100 or 99 is refused and one for 101 accepted, so a code
  // cannot be used twice, nor an older one after a newer. A test control can turn this off.
  if (s_.test.totp_replay_check && *step <= last) return std::nullopt;
  // Also depends on the caller's commit; without it the code would stay usable.
  c.query("UPDATE accounts SET totp_last_step = ? WHERE user_id = ?").with(*step, user).run();
  return step;
}

}  // namespace lockwren::testserver
