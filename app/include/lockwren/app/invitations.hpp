#pragma once
// Shared-folder invitations as the status screen shows them. Folder ids and
// codes are compared byte for byte.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/app/flow_state.hpp>
#include <lockwren/app/view_model.hpp>

namespace lockwren::app {

// The invitations not accepted on this device, in list order.
std::vector<PendingInvitation> collect_new_pending_shares(const FlowState& flow);

// Whether an offered invitation has exactly this folder id and code.
bool is_offered_invite(const FlowState& flow, std::string_view folder_id, std::string_view code);

std::vector<InviteCard> build_invite_cards(const std::vector<PendingInvitation>& offered,
                                           const std::map<std::string, InvitationDetails>& details,
                                           const std::set<std::string>& postponed);

// The code itself when the folder's state is "needs_owner_confirmation" with
// a detail that matches it (white space ignored); else none.
std::optional<std::string> is_owner_confirmation_needed(std::string_view code, std::string_view state_kind,
                                                        const std::optional<std::string>& detail);

// The outcome of one acceptance, and the notice each adds.
enum class AcceptOutcome : std::uint8_t { accept_ok, accept_changed, accept_later, accept_failed };
std::string_view accept_notice(AcceptOutcome outcome);

// Removes every entry equal to text.
void remove_notice(std::vector<std::string>& notices, std::string_view text);

}  // namespace lockwren::app
