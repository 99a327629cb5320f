#pragma once
// The JSON bodies with which the login, re-authentication, recovery and
// enrolment answer a second-factor challenge, and the server's method names.
// Members are written in ascending byte order of their names; the bodies are
// in wiping memory, as they carry the challenge's token.
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <lockwren/client/api/server_api.hpp>

namespace lockwren::client::api {

// {"challenge_token": t, "totp_code": c} or {"challenge_token": t, "webauthn_response": r}.
core::SecretString second_factor_body(const SecondFactorAnswer& answer, std::string_view challenge_token);

struct EmailCode {
  core::SecretString code;
};
// A recovery's second factor: an e-mail code, an authenticator code or a
// WebAuthn response, in this order.
using RecoveryAnswer = std::variant<EmailCode, TotpCode, WebauthnResponse>;

// {"email_code"|"totp_code"|"webauthn_response": ..., "recovery_token": t}.
core::SecretString recovery_second_factor_body(const RecoveryAnswer& answer, std::string_view recovery_token);

// The enrolment's finishing request: path, field name and the field's value.
struct EnrollFinish {
  std::string path;
  std::string field;
  wire::JsonValue value;
};
EnrollFinish enroll_finish_request(const SecondFactorAnswer& answer);

enum class SecondFactorKind { totp = 0, webauthn = 1 };
// "totp" and "webauthn" (exactly) in the list's order, duplicates kept;
// other names dropped.
std::vector<SecondFactorKind> second_factor_kinds(const std::vector<std::string>& names);

}  // namespace lockwren::client::api
