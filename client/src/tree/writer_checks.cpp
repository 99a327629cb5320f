/*
 * Guards writes to a shared folder and translates failures into messages for the user. The checks
 * on membership, role, certificate and pending key rotation refuse with an explanation, while the
 * tables map core reasons, server reasons and finished message texts to a sentence, a hint or an
 * error kind. The tables are matched on exact strings, so a reworded message must be changed in
 * its table too.
 */
#include <lockwren/client/tree/writer_checks.hpp>

#include <array>
#include <string>
#include <utility>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/shared_keys.hpp>
#include <lockwren/core/signing.hpp>

namespace lockwren::client {
namespace {

// Keys are the reason strings of a CoreError, looked up by writer_check_message; two reasons may
// share a sentence, as "role" and "others-writer" do.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReasonSentences{{
    {"role", "Dat mag alleen de eigenaar van deze map."},
    {"others-writer", "Dat mag alleen de eigenaar van deze map."},
    {"writer", "Dit apparaat is nog geen schrijver in deze map."},
    {"account", "Van een van de betrokkenen is geen vertrouwde sleutel bekend; laad de map eerst opnieuw."},
    {"new-owner", "De nieuwe eigenaar moet een ander lid van deze map zijn."},
    {"member-exists", "Die persoon is al lid van deze map."},
    {"viewer-writer", "Een kijker kan geen schrijver worden."},
    {"writer-revoked", "Dat apparaat is in deze map eerder ingetrokken en wordt er nooit meer schrijver."},
    {"new-owner-writer", "De nieuwe eigenaar heeft nog geen apparaat dat in deze map mag schrijven."},
    {"last-owner-writer", "Het laatste apparaat van de eigenaar kan niet worden ingetrokken."},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kServerHints{{
    {"new-owner-writer", "De nieuwe eigenaar heeft nog geen apparaat dat in deze map mag schrijven."},
    {"unknown-account",
     "Een van de genoemde leden is geblokkeerd of bestaat niet meer; verwijder dat lid eerst met "
     "`lockwren share remove <pad> <adres>`."},
    {"revoked-device-writer",
     "Er staat nog een afgemeld apparaat als schrijver in deze map; voer eerst `lockwren share "
     "writers <pad>` uit."},
}};

using enum ActionErrorKind;

// The texts are compared byte for byte, so rewording a message without its row here makes
// action_error_kind stop recognising it.
constexpr std::array<std::pair<std::string_view, ActionErrorKind>, 11> kWholeTexts{{
    {"Alleen een map die met `mkdir --shared` is gemaakt kun je delen.", not_shareable},
    {"Een deellink kan alleen voor een gedeelde map (gemaakt met `mkdir --shared`) of een bestand.", not_shareable},
    {"Alleen de eigenaar van deze map kan dat.", not_owner},
    {"Je kunt een map niet met jezelf delen.", share_with_self},
    {"De eigenaar kan niet worden verwijderd.", owner_cannot_leave},
    {"Alleen een bewerker (editor) kan eigenaar worden; een kijker kan in deze map niet schrijven.", not_editor},
    {"Trek eerst de app-sleutels van deze map in (`lockwren appkey revoke`); de nieuwe eigenaar kan daarna "
     "eigen sleutels maken.",
     app_keys_active},
    {"--expires moet een datum zijn als JJJJ-MM-DD, vandaag of later en hooguit een jaar vooruit.", invalid_expiry},
    {"Deze link bestaat niet (meer).", not_found},
    {"Dit onderdeel bestaat niet (meer).", not_found},
    {"Dit apparaat meld je af door uit te loggen.", this_device},
}};

// These messages start with a variable part, so only their ending is fixed. The array size must
// equal the number of rows: a spare slot would hold an empty string, and every text ends with
// that. The same goes for kPrefixes.
constexpr std::array<std::pair<std::string_view, ActionErrorKind>, 3> kSuffixes{{
    {" is geen lid van deze map.", not_member},
    {" is al lid van deze map.", already_member},
    {" is onbekend, of je bent niet de eigenaar van de map waar hij bij hoort.", not_found},
}};

constexpr std::array<std::pair<std::string_view, ActionErrorKind>, 2> kPrefixes{{
    {"Verwijder eerst het opgeheven lid ", member_deleted},
    {"Er is geen Lockwren-account met het adres ", unknown_contact},
}};

// Built at run time because the minimum length is part of the sentence; action_error_kind compares
// against this same function, so a new minimum changes both together.
std::string link_password_too_short_text() {
  return "Het wachtwoord van een link moet minstens " + std::to_string(kMinLinkPasswordLength) +
         " tekens hebben; er is geen link gemaakt.";
}

}  // namespace

// Recovers the kind of an error from its displayed text. Fixed sentences are tried first, then
// endings, then beginnings, and the first hit wins: "X is al lid van deze map." gives
// already_member. An unknown text gives nullopt.
std::optional<ActionErrorKind> action_error_kind(std::string_view text) {
  for (const auto& [whole, kind] : kWholeTexts) {
    if (text == whole) return kind;
  }
  if (text == link_password_too_short_text()) return password_too_short;
  // The bare suffix or prefix counts as well.
  for (const auto& [suffix, kind] : kSuffixes) {
    if (text.ends_with(suffix)) return kind;
  }
  for (const auto& [prefix, kind] : kPrefixes) {
    if (text.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

// Returns this device's writer certificate once the account is a member, is not a viewer and the
// device is not revoked in this folder. The order sets which message the user sees: a viewer with
// a revoked device is told about reading only.
ClientResult<core::WriterCert> check_own_writer(const tree::UnitView& view, const tree::AccountContext& account) {
  const std::string name = tree::display_name_or_unnamed(view);
  auto member = view.state.members.find(account.user_id);
  if (member == view.state.members.end()) return tl::unexpected(refused_error(kNoLongerMemberText));
  if (member->second == core::Role::Viewer) {
    return tl::unexpected(refused_error("Je kunt in " + name + " alleen lezen."));
  }
  if (view.state.revoked_writers.contains(core::WriterKey{account.user_id, account.writer_id})) {
    return tl::unexpected(refused_error(
        "Dit apparaat is in " + name +
        " ingetrokken en kan daar niet meer schrijven. Alleen een nieuw apparaat kan daar weer schrijven: voer "
        "`lockwren logout --forget-device` uit en log daarna opnieuw in."));
  }
  // The profile's certificate must still decode strictly and be this device's.
  auto cert = core::decode_writer_cert(core::signed_writer_cert_bytes(account.writer_cert));
  // The public key is derived again from the local signing key, so a certificate that belongs to a
  // different key counts as a damaged profile and is caught before anything is signed with it.
  if (!cert || cert->user_id != account.user_id || cert->writer_id != account.writer_id ||
      cert->public_key != core::ed25519_public_key(account.writer_signing_key)) {
    return tl::unexpected(ClientError::DamagedProfile{});
  }
  return *cert;
}

bool rotation_pending(const tree::UnitView& view) { return view.folder_info.rotation_required; }

// The message states that nothing was uploaded, so this has to run before the first upload of an
// operation.
ClientResult<void> refuse_if_rotation_pending(const tree::UnitView& view) {
  if (!rotation_pending(view)) return {};
  return tl::unexpected(refused_error("In " + tree::display_name_or_unnamed(view) +
                                      " is toegang ingetrokken; er kan pas weer geschreven worden als de eigenaar "
                                      "de sleutel vernieuwt (`lockwren share writers` of `lockwren share rotate "
                                      "<pad>`). Er is niets geüpload."));
}

// Opening takes the account's X25519 secret together with the user, folder and link ids. A failure
// is reported as an integrity error naming the link, not as a refusal.
ClientResult<core::SecretArray<64>> check_link_owner_copy(const tree::AccountContext& account,
                                                          const core::ByteArray<16>& folder_id,
                                                          const wire::LinkInfo& link) {
  auto opened = core::open_link_owner_copy(account.account_secret.x25519_secret(), account.user_id, folder_id,
                                           link.link_id, link.owner_copy);
  if (!opened) {
    return tl::unexpected(integrity_error("De eigenaarskopie van link " + wire::format_uuid(link.link_id) +
                                          " opent niet met jouw sleutel."));
  }
  return std::move(*opened);
}

// Meant for a change that has not been sent, as the fallback sentence says so. NotAllowed with
// reason "role" gives the owner-only sentence; an unlisted reason, or another kind of error, gives
// the general text with the core error in it.
ClientError writer_check_message(const core::CoreError& error) {
  const bool has_reason = error.kind() == core::CoreErrorKind::ChainBroken ||
                          error.kind() == core::CoreErrorKind::NotAllowed;
  if (has_reason) {
    for (const auto& [reason, sentence] : kReasonSentences) {
      if (error.reason() == reason) return refused_error(sentence);
    }
  }
  return refused_error("De wijziging is niet geldig (" + core::display(error) + "); er is niets verstuurd.");
}

ClientError writer_check_error(api::ApiError error) {
  std::optional<std::string_view> hint;
  // The reason must be read before error is moved into the conversion below. The hint itself views
  // a string literal in kServerHints, so it stays valid after that move.
  if (const auto* server = error.server(); server && server->reason) {
    for (const auto& [reason, text] : kServerHints) {
      if (*server->reason == reason) hint = text;
    }
  }
  ClientError converted = client_error_from_api(std::move(error));
  if (hint) {
    // The hint is added to the server's message, not put in its place. If the conversion yields
    // another kind of error, there is no message to extend and the hint is dropped.
    if (auto* api_error = std::get_if<ClientError::Api>(&converted.value())) {
      api_error->message.push_back(' ');
      api_error->message.append(*hint);
    }
  }
  return converted;
}

}  // namespace lockwren::client
