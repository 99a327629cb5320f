#pragma once
// The code check of a password change's code step, and the folder labels the
// invitation cards read. Pure.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <lockwren/app/flow_state.hpp>

namespace lockwren::app {

// Password-change phase on a signed-in device, a code of at most 32 scalar
// values, a change waiting at its code step, and six ASCII digits once white
// space is removed.
bool code_is_acceptable(const FlowState& flow, std::string_view code);

struct FolderRecord {
  std::string folder_id;  // lower-case hyphenated UUID text
  std::optional<std::string> name;
  std::optional<std::string> owner;  // the sharer's label
};

// Folder id -> (name, sharer). A name blank after trimming is absent; a
// later record with the same id replaces an earlier one.
std::unordered_map<std::string, InvitationDetails> folder_labels(const std::vector<FolderRecord>& records);

}  // namespace lockwren::app
