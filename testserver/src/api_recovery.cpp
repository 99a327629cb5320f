// Recovery by recovery code, password change, recovery-code renewal, contacts.
#include "accounts.hpp"
#include "layouts.hpp"

#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>

#include <lockwren/client/wire/link_records.hpp>

#include <cstdio>

namespace lockwren::testserver {

namespace prim = core::primitives;

namespace {
// How many wrong codes one recovery token survives. recovery_second_factor selects only rows with
// attempts below this number, so after the fifth miss the token finds no row and even the right
// code is refused.
constexpr int kRecoveryAttempts = 5;

// Given alike for a wrong code and for a token that is unknown, spent, expired or out of attempts,
// so the answer does not tell these cases apart.
Reply recovery_refused() {
  return error_reply(401, "unauthorized", "De herstelcode of de bevestigingscode klopt niet.");
}

Reply step_up_required() { return error_reply(403, "step_up_required", "Bevestig eerst opnieuw dat jij het bent."); }

// A step_up_ms of 0 counts as no step-up at all. The end of the window is outside it: at exactly
// step_up_ms + kStepUpWindowMs the answer is already false.
bool stepped_up(const Caller& caller, std::int64_t now) {
  return caller.step_up_ms != 0 && caller.step_up_ms + kStepUpWindowMs > now;
}
}  // namespace

// First of three chained steps: the token made here is presented to recovery_second_factor, the
// reset token from there to recovery_complete, which hands out an enrolment token.
Reply Accounts::recovery_start(const Request& r) {
  Body b(r.body);
  auto email = b.text("email");
  auto recovery_auth = b.bytes("recovery_auth");
  if (!email || !recovery_auth) return err_invalid();
  auto norm = normalise_email(*email);
  auto limit_key = "address:" + norm;
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  // Made before the lookup, so a decoy and a real start return the same record with an equally
  // fresh token.
  auto token = new_token();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto q = c->query("SELECT user_id, recovery_hash FROM accounts WHERE email = ? AND status = 'active'");
  q.with(norm);
  // The order matters: columns can be read only once step() has found a row, and an account
  // without a recovery hash is ruled out before that column is read as a hash.
  bool matched = q.step() && !q.is_null(1) && prim::equal_ct(q.hash(1), s_.key_hash(*recovery_auth));
  if (!matched) {
    // A decoy: looks like a start, and no code will ever satisfy it.
    s_.limits.failed(limit_key);
    return record_reply(200, wire::recovery_start::R{core::SecretString(token)});
  }
  auto user = q.id(0);
  auto n = core::system_random().array<4>();
  // The four bytes form one big-endian number, cut down to at most eight digits: 00 01 E2 40 gives
  // 123456. The braces widen each byte to unsigned 32 bits before the shift, so the top byte never
  // lands in a sign bit.
  std::uint32_t v = (std::uint32_t{n[0]} << 24 | std::uint32_t{n[1]} << 16 | std::uint32_t{n[2]} << 8 | n[3]) %
                    100'000'000u;
  char code[16];
  // The zero padding is part of the code, because the text is what gets hashed: 123456 becomes
  // "00123456", and typing it without the zeros would not match.
  std::snprintf(code, sizeof code, "%08u", v);
  c->query("INSERT INTO recoveries(token_hash, user_id, code_hash, expires_ms) VALUES(?, ?, ?, ?)")
      .with(s_.token_hash(token), user, s_.key_hash(view_of(code)), s_.clock.now_ms() + kRecoveryLifetimeMs)
      .run();
  t.commit();
  s_.limits.succeeded(limit_key);
  {
    // Mailed only after the commit, so a code that can be read already has its row. The box is in
    // memory under the normalised address, which is also how TestControls::mail looks it up.
    std::lock_guard lock(s_.test.mutex);
    s_.test.mail[norm].push_back(code);
  }
  return record_reply(200, wire::recovery_start::R{core::SecretString(token)});
}

Reply Accounts::recovery_second_factor(const Request& r) {
  Body b(r.body);
  auto token = b.text("recovery_token");
  if (!token) return err_invalid("recovery_token");
  auto email_code = b.text("email_code");
  auto totp_code = b.text("totp_code");
  auto hash = s_.token_hash(*token);
  // Misses are counted per token here, not per address as in recovery_start. The key is built from
  // the token's hash, so the token itself does not enter the limiter.
  auto limit_key = "recovery:" + core::to_hex(hash);
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto now = s_.clock.now_ms();
  auto q = c->query(
      "SELECT user_id, code_hash, attempts FROM recoveries WHERE token_hash = ? AND spent = 0 "
      "AND attempts < ? AND expires_ms > ?");
  q.with(hash, kRecoveryAttempts, now);
  if (!q.step()) {
    s_.limits.failed(limit_key);
    return recovery_refused();
  }
  auto user = q.id(0);
  auto code_hash = q.hash(1);
  bool ok = false;
  // Exactly one kind of code must be given. With both or neither, ok stays false and the request
  // costs an attempt like any wrong code.
  if (email_code && !totp_code) {
    ok = prim::equal_ct(code_hash, s_.key_hash(view_of(*email_code)));
  } else if (totp_code && !email_code) {
    ok = totp_check(*c, user, *totp_code).has_value();
  }
  if (!ok) {
    // A wrong code leaves the token usable, up to five attempts.
    c->query("UPDATE recoveries SET attempts = attempts + 1 WHERE token_hash = ?").with(hash).run();
    // The miss has to be committed before the refusal is returned; otherwise the raised attempts
    // would not last and the limit of five would never be reached.
    t.commit();
    s_.limits.failed(limit_key);
    return recovery_refused();
  }
  // Spending the recovery token and storing the reset token share one transaction, so one recovery
  // token leads to at most one reset token.
  c->query("UPDATE recoveries SET spent = 1 WHERE token_hash = ?").with(hash).run();
  auto reset = new_token();
  c->query("INSERT INTO tokens(token_hash, kind, user_id, expires_ms) VALUES(?, 'reset', ?, ?)")
      .with(s_.token_hash(reset), user, now + kResetLifetimeMs)
      .run();
  auto w = c->query("SELECT wrapped_recovery_secret FROM accounts WHERE user_id = ?");
  w.with(user);
  w.step();
  wire::RecoverySecondFactorResponse reply{user, w.blob(0), core::SecretString(reset)};
  t.commit();
  return record_reply(200, reply);
}

Reply Accounts::recovery_complete(const Request& r) {
  Body b(r.body);
  auto reset = b.text("reset_token");
  auto auth_key = b.bytes("auth_key");
  auto kdf = b.bytes("kdf_params");
  auto wrapped = b.bytes("wrapped_account_secret");
  if (!reset || !auth_key || !kdf || !wrapped) return err_invalid();
  // All shapes are checked before the token is looked up, so a malformed request does not use up
  // the reset token and can be sent again.
  if (auth_key->size() != 32 || !is_kdf_params(*kdf) || wrapped->size() != kWrappedSecretSize) return err_invalid();
  auto c = s_.db->acquire();
  Txn t(*c, true);
  auto now = s_.clock.now_ms();
  auto q = c->query("SELECT user_id, expires_ms, spent FROM tokens WHERE token_hash = ? AND kind = 'reset'");
  auto hash = s_.token_hash(*reset);
  q.with(hash);
  // Unknown, spent and expired tokens all end here. A token whose expires_ms equals the present
  // time is already too old.
  if (!q.step() || q.i64(2) != 0 || q.i64(1) <= now) return recovery_refused();
  auto user = q.id(0);
  c->query("UPDATE tokens SET spent = 1 WHERE token_hash = ?").with(hash).run();
  // The new credentials wait in the enrolment until its finish commits them.
  auto enrolment = new_token();
  c->query(
       "INSERT INTO enrolments(token_hash, user_id, origin, expires_ms, staged_auth_hash, "
       "staged_kdf, staged_wrapped) VALUES(?, ?, 'recovery', ?, ?, ?, ?)")
      .with(s_.token_hash(enrolment), user, now + kEnrolmentLifetimeMs, s_.key_hash(*auth_key), *kdf, *wrapped)
      .run();
  t.commit();
  return record_reply(200, wire::recovery_complete::R{core::SecretString(enrolment)});
}

Reply Accounts::renew_recovery_code(const Request& r) {
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  // These names refer into call, so call must stay alive for as long as they are used.
  auto& [c, t, caller] = *call;
  if (!stepped_up(caller, s_.clock.now_ms())) return step_up_required();
  Body b(r.body);
  auto recovery_auth = b.bytes("recovery_auth");
  auto wrapped = b.bytes("wrapped_recovery_secret");
  if (!recovery_auth || !wrapped || recovery_auth->size() != 32 || wrapped->empty()) return err_invalid();
  // The hash and the wrapped secret belong to the same recovery code, so one statement replaces
  // both and they cannot drift apart.
  c->query("UPDATE accounts SET recovery_hash = ?, wrapped_recovery_secret = ? WHERE user_id = ?")
      .with(s_.key_hash(*recovery_auth), *wrapped, caller.user)
      .run();
  t.commit();
  return empty_ok();
}

// Asks for two proofs: a recent step-up and the current auth key. Only a wrong current key counts
// as a failure with the limiter; a missing step-up or a malformed body does not.
Reply Accounts::change_password(const Request& r) {
  auto call = s_.begin(r, Tx::Write);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  auto limit_key = "account:" + wire::format_uuid(caller.user);
  if (s_.limits.limited(limit_key)) return too_many_attempts();
  if (!stepped_up(caller, s_.clock.now_ms())) return step_up_required();
  Body b(r.body);
  auto current = b.bytes("auth_key");
  auto kdf = b.bytes("kdf_params");
  auto next = b.bytes("new_auth_key");
  auto wrapped = b.bytes("wrapped_account_secret");
  if (!current || !kdf || !next || !wrapped) return err_invalid();
  auto q = c->query("SELECT auth_hash FROM accounts WHERE user_id = ?");
  q.with(caller.user);
  if (!q.step() || !prim::equal_ct(q.hash(0), s_.key_hash(*current))) {
    s_.limits.failed(limit_key);
    return error_reply(401, "unauthorized", "Het huidige wachtwoord klopt niet.");
  }
  if (next->size() != 32 || !is_kdf_params(*kdf) || wrapped->size() != kWrappedSecretSize) return err_invalid();
  // The three values are derived for one password and change together. A new hash beside old
  // parameters or an old wrapped secret would leave the account with a mixed set.
  c->query(
       "UPDATE accounts SET auth_hash = ?, kdf_params = ?, wrapped_account_secret = ? "
       "WHERE user_id = ?")
      .with(s_.key_hash(*next), *kdf, *wrapped, caller.user)
      .run();
  t.commit();
  s_.limits.succeeded(limit_key);
  return empty_ok();
}

Reply Accounts::contact_lookup(const Request& r) {
  auto call = s_.begin(r, Tx::Read);
  if (!call) return call.error();
  auto& [c, t, caller] = *call;
  Body b(r.body);
  auto email = b.text("email");
  if (!email) return err_invalid("email");
  auto q = c->query("SELECT user_id, account_public_keys FROM accounts WHERE email = ? AND status = 'active'");
  q.with(normalise_email(*email));
  if (!q.step()) return err_not_found();
  wire::ContactInfo info{q.id(0), q.blob(1), {}};
  // Revoked devices are left out, and writer_id settles the order of devices created in the same
  // millisecond. An account without devices gives an empty list, not an error.
  auto d = c->query(
      "SELECT writer_id, writer_cert FROM devices WHERE user_id = ? AND revoked = 0 "
      "ORDER BY created_ms, writer_id");
  d.with(info.user_id);
  while (d.step()) info.devices.push_back(wire::ContactDevice{d.id(0), d.blob(1)});
  return record_reply(200, info);
}

}  // namespace lockwren::testserver
