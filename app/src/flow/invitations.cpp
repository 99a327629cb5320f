/*
 * Selects the shared folders still open for acceptance and turns them into cards, and words the
 * outcome of accepting one. An invitation counts as offered while its folder id is missing from
 * the accepted set; the list and the check of a single choice use that same rule. Cards take their
 * code from the invitation, so the choice can be compared with the current list again.
 */
#include <lockwren/app/invitations.hpp>

#include <algorithm>

#include <lockwren/app/input_rules.hpp>

namespace lockwren::app {

std::vector<PendingInvitation> collect_new_pending_shares(const FlowState& flow) {
  std::vector<PendingInvitation> offered;
  for (const PendingInvitation& invitation : flow.invitations) {
    if (!flow.accepted_invitations.contains(invitation.folder_id)) offered.push_back(invitation);
  }
  return offered;
}

// Folder and code must both match one current invitation. If the code changed after the card was
// drawn, the old pair is no longer found and the answer is false.
bool is_offered_invite(const FlowState& flow, std::string_view folder_id, std::string_view code) {
  for (const PendingInvitation& invitation : flow.invitations) {
    if (invitation.folder_id == folder_id && invitation.code == code &&
        !flow.accepted_invitations.contains(invitation.folder_id)) {
      return true;
    }
  }
  return false;
}

// Gives one card per offered invitation, in the same order. A folder without details still gets a
// card, with the general word for the sharer.
std::vector<InviteCard> build_invite_cards(const std::vector<PendingInvitation>& offered,
                                           const std::map<std::string, InvitationDetails>& details,
                                           const std::set<std::string>& postponed) {
  std::vector<InviteCard> cards;
  cards.reserve(offered.size());
  for (const PendingInvitation& invitation : offered) {
    const auto found = details.find(invitation.folder_id);
    const InvitationDetails* entry = found == details.end() ? nullptr : &found->second;
    // The invitation's own name wins, even a blank one.
    std::optional<std::string> raw_name = invitation.name;
    // Details fill in a missing name only. A name of spaces is present, so it is trimmed to empty
    // and the card gets the wording for a nameless folder.
    if (!raw_name && entry) raw_name = entry->name;
    std::string name = raw_name ? std::string(trim_whitespace(*raw_name)) : std::string();
    std::string sharer = entry && entry->owner ? std::string(trim_whitespace(*entry->owner)) : std::string();
    if (sharer.empty()) sharer = "Iemand";
    const bool is_postponed = postponed.contains(invitation.folder_id);
    const std::string quoted = "\"" + name + "\"";

    InviteCard card{invitation.folder_id, {}, {}, invitation.code, is_postponed};
    // Tested before is_postponed: a folder accepted on another system keeps that wording even if
    // it was postponed here, though the card still carries the postponed flag.
    if (invitation.accepted_elsewhere) {
      card.kop = name.empty() ? "Accepteer een gedeelde map ook op dit systeem"
                              : "Accepteer de gedeelde map " + quoted + " ook op dit systeem";
      card.uitleg =
          "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de bestanden "
          "op dit systeem.";
    } else if (is_postponed) {
      card.kop = (name.empty() ? std::string("Een gedeelde map") : name) + " wacht op je";
      card.uitleg = sharer + " wil deze map met je delen. Accepteer haar als je de bestanden wilt zien.";
    } else {
      card.kop = name.empty() ? sharer + " wil een map met je delen"
                              : sharer + " wil de map " + quoted + " met je delen";
      card.uitleg =
          "Accepteer je, dan staat de map meteen in je Lockwren-map. Kies je Niet nu, dan blijft ze hier op je "
          "wachten.";
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

// Returns the code only if the state asks for an owner's confirmation and its detail is the same
// code apart from white space. The caller's own spelling is returned, not that of the detail; a
// blank code gives nullopt.
std::optional<std::string> is_owner_confirmation_needed(std::string_view code, std::string_view state_kind,
                                                        const std::optional<std::string>& detail) {
  if (state_kind != "needs_owner_confirmation" || !detail) return std::nullopt;
  if (!codes_match(*detail, code)) return std::nullopt;
  return std::string(code);
}

std::string_view accept_notice(AcceptOutcome outcome) {
  switch (outcome) {
    case AcceptOutcome::accept_ok: return "Geaccepteerd. De map verschijnt zo in je Lockwren-map.";
    case AcceptOutcome::accept_changed:
      return "Deze uitnodiging veranderde net. Er is niets geaccepteerd; kijk nog eens naar de kaart.";
    case AcceptOutcome::accept_later:
      return "Accepteren lukte nu niet. Controleer je internetverbinding en probeer het zo nog eens.";
    // Leaves the switch so that the general text below serves this case and also a value outside
    // the enum.
    case AcceptOutcome::accept_failed: break;
  }
  return "Accepteren lukte niet. Probeer het later nog eens, of vraag hulp via https://lockwren.nl/hulp.";
}

// Removes every copy that equals the text exactly, not just the first.
void remove_notice(std::vector<std::string>& notices, std::string_view text) {
  std::erase_if(notices, [&](const std::string& notice) { return notice == text; });
}

}  // namespace lockwren::app
