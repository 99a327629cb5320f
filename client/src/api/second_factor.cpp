/*
 * Turns the answer to a second-factor prompt into what the server is sent, and the server's factor
 * names into enum values. The two body builders write JSON straight into a SecretString, so codes
 * and tokens don't pass through an ordinary string there. The answer's variant type decides which
 * member is written.
 */
#include <lockwren/client/api/second_factor.hpp>

#include <lockwren/client/wire/json_writer.hpp>

namespace lockwren::client::api {

core::SecretString second_factor_body(const SecondFactorAnswer& answer, std::string_view challenge_token) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  out.key("challenge_token");
  out.string(challenge_token);
  if (const auto* totp = std::get_if<TotpCode>(&answer)) {
    out.key("totp_code");
    out.string(core::text_of(totp->code));
  } else {
    // Whatever is not a TOTP code is taken to be a WebAuthn response; std::get would throw for
    // another alternative.
    out.key("webauthn_response");
    wire::write_json(out, std::get<WebauthnResponse>(answer).response);
  }
  out.end_object();
  return body;
}

core::SecretString recovery_second_factor_body(const RecoveryAnswer& answer, std::string_view recovery_token) {
  core::SecretString body;
  wire::JsonWriter out(body);
  out.begin_object();
  if (const auto* email = std::get_if<EmailCode>(&answer)) {
    out.key("email_code");
    out.string(core::text_of(email->code));
  }
  // Written between the possible answers, which keeps the keys in alphabetical order: email_code,
  // recovery_token, totp_code, webauthn_response.
  out.key("recovery_token");
  out.string(recovery_token);
  if (const auto* totp = std::get_if<TotpCode>(&answer)) {
    out.key("totp_code");
    out.string(core::text_of(totp->code));
  } else if (const auto* webauthn = std::get_if<WebauthnResponse>(&answer)) {
    out.key("webauthn_response");
    wire::write_json(out, webauthn->response);
  }
  out.end_object();
  return body;
}

EnrollFinish enroll_finish_request(const SecondFactorAnswer& answer) {
  if (const auto* totp = std::get_if<TotpCode>(&answer)) {
    return {"/api/v1/enroll/totp/finish", "code", wire::JsonValue(std::string(core::text_of(totp->code)))};
  }
  return {"/api/v1/enroll/webauthn/finish", "response", std::get<WebauthnResponse>(answer).response};
}

// Unknown names are skipped and order is kept: "webauthn", "sms", "totp" gives webauthn, then
// totp.
std::vector<SecondFactorKind> second_factor_kinds(const std::vector<std::string>& names) {
  std::vector<SecondFactorKind> kinds;
  for (const auto& name : names) {
    if (name == "totp") kinds.push_back(SecondFactorKind::totp);
    if (name == "webauthn") kinds.push_back(SecondFactorKind::webauthn);
  }
  return kinds;
}

}  // namespace lockwren::client::api
