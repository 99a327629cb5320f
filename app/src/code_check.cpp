/*
 * Two helpers that only read their input: one decides whether a typed code may go on in a password
 * change, the other maps folder ids to the name and owner to show.
 */
#include <lockwren/app/code_check.hpp>

#include <lockwren/app/input_rules.hpp>

namespace lockwren::app {

bool code_is_acceptable(const FlowState& flow, std::string_view code) {
  if (flow.phase != Phase::password_change || !flow.signed_in) return false;
  if (scalar_count(code) > 32) return false;
  if (!flow.password_change || flow.password_change->step != PasswordChangeStep::code) return false;
  auto digits = normalize_totp_code(code);
  if (!digits) return false;
  // Only the yes or no leaves this function, so the normalized digits are wiped at once.
  core::secure_zero(digits->data(), digits->size());
  return true;
}

std::unordered_map<std::string, InvitationDetails> folder_labels(const std::vector<FolderRecord>& records) {
  std::unordered_map<std::string, InvitationDetails> labels;
  labels.reserve(records.size());
  for (const FolderRecord& record : records) {
    std::optional<std::string> name = record.name;
    // A blank name counts as none. If a folder_id occurs twice, the later record wins.
    if (name && trim_whitespace(*name).empty()) name.reset();
    labels.insert_or_assign(record.folder_id, InvitationDetails{std::move(name), record.owner});
  }
  return labels;
}

}  // namespace lockwren::app
