/*
 * Turns error kinds and the folder summary into words: Dutch sentences for the user, fixed English
 * names for engine kinds, and one notice for the folder as a whole. waits_for_user sorts engine
 * kinds into those a retry may cure and those that need the user. folder_status_message goes
 * through the summary in order of weight and returns the first thing that applies, with the small
 * helpers above it supplying texts and tests.
 */
#include <lockwren/provider/provider_error.hpp>

#include <algorithm>

namespace lockwren::provider {

using Kind = client::account::FfiError::Kind;

// Two kinds show their context. The return after the switch catches a value outside the listed
// kinds; without a default, compilers can warn when a new kind is left out.
std::string ProviderError::text() const {
  switch (kind) {
    case ProviderErrorKind::missing: return "Het bestand of de map is er niet.";
    case ProviderErrorKind::occupied: return "Op die plek staat al iets.";
    case ProviderErrorKind::in_use: return "Het bestand is in gebruik.";
    case ProviderErrorKind::no_access: return "Geen toegang tot het bestand.";
    case ProviderErrorKind::file_error: return "Bestandsfout (" + std::string(context) + ").";
    case ProviderErrorKind::not_ready: return "Lockwren is nog niet klaar met de eerste keer ophalen.";
    case ProviderErrorKind::engine_error: return "De motor gaf een fout (" + std::string(context) + ").";
  }
  return "Bestandsfout (" + std::string(context) + ").";
}

// The views point to string literals, so they outlive the error they describe. Kinds without a
// case, such as needs_confirmation and step_up_required, come out as "other".
std::string_view engine_kind_name(Kind kind) {
  switch (kind) {
    case Kind::offline: return "offline";
    case Kind::unavailable: return "unavailable";
    case Kind::not_logged_in: return "not_logged_in";
    case Kind::device_revoked: return "device_revoked";
    case Kind::blocked: return "blocked";
    case Kind::read_only: return "read_only";
    case Kind::quota_full: return "quota_full";
    case Kind::busy: return "busy";
    case Kind::not_found: return "not_found";
    case Kind::invalid_name: return "invalid_name";
    case Kind::too_large: return "too_large";
    case Kind::corrupt: return "corrupt";
    case Kind::anchor_expired: return "anchor_expired";
    case Kind::cancelled: return "cancelled";
    case Kind::storage: return "storage";
    case Kind::internal: return "internal";
    case Kind::wrong_kek: return "wrong_kek";
    default: return "other";
  }
}

// True ends a unit move at its first failure; kinds not listed, such as offline, count as passing
// and are tried again.
bool waits_for_user(Kind kind) {
  switch (kind) {
    case Kind::not_logged_in:
    case Kind::device_revoked:
    case Kind::needs_confirmation:
    case Kind::blocked:
    case Kind::read_only:
    case Kind::quota_full:
    case Kind::invalid_name:
    case Kind::too_large:
    case Kind::step_up_required:
    case Kind::wrong_kek: return true;
    default: return false;
  }
}

// Only the name of the kind survives; a caller that must choose by engine kind has to do so before
// converting.
ProviderError provider_error_from_engine(const client::account::FfiError& error) {
  return ProviderError::of(ProviderErrorKind::engine_error, engine_kind_name(error.kind));
}

namespace {

std::string help_sentence(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kHelpAddress) + std::string(after);
}

// A name not listed gets the general text, so a new kind of problem still shows.
std::string problem_text(const std::string& name) {
  if (name == "tamper") {
    return help_sentence(
        "Lockwren vertrouwt wat er voor een map binnenkwam niet en heeft die map stilgezet. Er is niets "
        "weggegooid. Lockwren voor Windows kan dit nog niet oplossen; vraag hulp via ",
        ".");
  }
  if (name == "key_changed") {
    return help_sentence(
        "De gegevens van iemand in een gedeelde map zijn veranderd. Die map staat stil tot je die persoon "
        "opnieuw bevestigt, en dat kan nog niet in Lockwren voor Windows. Er is niets weggegooid; vraag hulp via ",
        ".");
  }
  if (name == "own_key_changed") return "Er is iets veranderd aan je eigen account. Log opnieuw in om verder te gaan.";
  return help_sentence(
      "Een map staat stil. Er is niets weggegooid. Lockwren voor Windows kan dit nog niet oplossen; vraag hulp via ",
      ".");
}

bool any_waiting(const StatusSummary& summary, FolderState::WaitKind kind) {
  return std::any_of(summary.states.begin(), summary.states.end(), [&](const FolderState& state) {
    const auto* waiting = std::get_if<FolderState::Waiting>(&state.value);
    return waiting != nullptr && waiting->kind == kind;
  });
}

FolderNotice message(std::string text) { return FolderNotice{FolderNotice::Kind::message, std::move(text), 0}; }

}  // namespace

// The order is the rank: with full storage and 3 changes pending, only the storage message is
// shown.
FolderNotice folder_status_message(const StatusSummary& summary) {
  using Wait = FolderState::WaitKind;
  const bool any_signed_off = std::any_of(summary.states.begin(), summary.states.end(), [](const FolderState& s) {
    return std::holds_alternative<FolderState::SignedOff>(s.value);
  });
  if (summary.signed_off || any_signed_off) {
    return message("Dit apparaat is afgemeld. Log opnieuw in om verder te gaan.");
  }
  for (const auto& state : summary.states) {
    const auto* problem = std::get_if<FolderState::Problem>(&state.value);
    // This one problem is passed over, so a later folder's problem or a lower rank can still
    // speak; otherwise the first problem in the list decides.
    if (problem != nullptr && problem->name != "needs_owner_confirmation") return message(problem_text(problem->name));
  }
  if (any_waiting(summary, Wait::quota_full)) {
    return message("Je opslagruimte is vol. Maak ruimte vrij of breid je abonnement uit.");
  }
  if (any_waiting(summary, Wait::rotation_required)) {
    return message(
        "Een gedeelde map staat stil tot de eigenaar haar herstelt. Ben jij de eigenaar, open Lockwren dan op je "
        "andere apparaat en kies Herstellen bij de map.");
  }
  if (summary.send_failed) {
    return message(help_sentence(
        "Een wijziging kon niet worden verstuurd. Het bestand staat nog wel op dit systeem. Bewaar het nog eens, "
        "of vraag hulp via ",
        " als dit blijft."));
  }
  // Set when a unit move is given up, except for an invalid name, and cleared when the next one
  // starts.
  if (summary.move_failed) {
    return message(
        "Een verplaatsing naar een andere gedeelde map lukte niet. Het bestand staat nog op de oude plek; sleep het "
        "nog eens.");
  }
  // Offline goes before the count: 3 changes pending without a connection are not shown as
  // pending.
  if (any_waiting(summary, Wait::offline)) return FolderNotice{FolderNotice::Kind::offline, {}, 0};
  if (summary.pending != 0) return FolderNotice{FolderNotice::Kind::pending, {}, summary.pending};
  return FolderNotice{};
}

}  // namespace lockwren::provider
