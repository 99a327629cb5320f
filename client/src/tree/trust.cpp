/*
 * Decides whether the account keys of someone who shared a folder may be relied on.
 * check_key_sharer accepts a confirmed pin of the same keys straight away and otherwise leaves the
 * decision to confirm_fingerprint, which asks the user or compares a fingerprint given beforehand.
 * Only a positive outcome is written back to the pins.
 */
#include <lockwren/client/tree/trust.hpp>

#include <lockwren/client/wire/uuid.hpp>

#include <cctype>

namespace lockwren::client::tree {
namespace {

std::string without_space(std::string_view text) {
  std::string out;
  for (char c : text) {
    // std::isspace is undefined for negative values other than EOF, so a char above 127 has to be
    // cast first.
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool is_yes(std::string_view answer) {
  answer = trim(answer);
  return answer.size() == 2 && (answer[0] == 'j' || answer[0] == 'J') && (answer[1] == 'a' || answer[1] == 'A');
}

}  // namespace

// Spacing is ignored on both sides but letter case counts: "ab 12" matches "a b12" and not "AB12".
// Input that is empty or all whitespace never matches, whatever is expected.
bool codes_match(std::string_view typed, std::string_view expected) {
  const std::string a = without_space(typed);
  return !a.empty() && a == without_space(expected);
}

ClientResult<void> confirm_fingerprint(NoticeSink& sink, const UserId& user_id, const core::AccountPublicKeys& keys,
                                       const OwnerConfirmation& mode) {
  const std::string fingerprint = core::account_fingerprint(keys);
  if (std::holds_alternative<AskUser>(mode)) {
    auto answer = sink.ask("Deze map is gedeeld door " + wire::format_uuid(user_id) + ", vingerafdruk " + fingerprint +
                           ". Vergelijk die met de deler en typ 'ja' om te vertrouwen.");
    if (!answer) return tl::unexpected(std::move(answer.error()));
    if (!is_yes(*answer)) return tl::unexpected(refused_error(kNotTrustedText));
    return {};
  }
  if (const auto* given = std::get_if<GivenFingerprint>(&mode)) {
    if (!codes_match(given->text, fingerprint)) {
      return tl::unexpected(refused_error(kFingerprintMismatchText));
    }
    return {};
  }
  // Without a question to ask or a fingerprint to compare, the answer is a refusal that carries
  // the fingerprint and the user id.
  return tl::unexpected(not_trusted_error(fingerprint, user_id));
}

ClientResult<void> check_key_sharer(NoticeSink& sink, Pins& pins, const UserId& sharer, const KeyMap& trusted,
                                    const OwnerConfirmation& mode) {
  auto keys = trusted.find(sharer);
  if (keys == trusted.end()) return tl::unexpected(integrity_error(kUnknownSharerText));
  auto pin = pins.find(sharer);
  // A pin alone is not enough: it must be confirmed and hold exactly the current keys, so changed
  // keys lead to a new confirmation.
  if (pin != pins.end() && pin->second.confirmed &&
      pin->second.account_public_keys == core::account_public_keys_payload(keys->second)) {
    return {};
  }
  if (auto confirmed = confirm_fingerprint(sink, sharer, keys->second, mode); !confirmed) {
    return confirmed;
  }
  // Reached only after a successful confirmation, so a refusal leaves the existing pin as it was.
  pin_account_keys(pins, sharer, keys->second, std::nullopt, true);
  return {};
}

}  // namespace lockwren::client::tree
