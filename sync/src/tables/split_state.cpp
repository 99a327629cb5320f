/*
 * Translates split states to their names and back through one table. Its order must match the
 * alternatives of the variant, because the name is looked up by index.
 */
#include <lockwren/sync/tables/split_state.hpp>

#include <array>
#include <utility>

namespace lockwren::sync {

namespace {

// Indexed like SplitState::value.
constexpr std::array<std::string_view, 5> kNames = {"creating", "moving", "finishing", "done", "failed"};

}  // namespace

std::string_view split_state_name(const SplitState& state) { return kNames[state.value.index()]; }

// Names must match exactly, and an unknown one gives no state. The error text is used only for a
// failed state, where a missing text becomes an empty one.
std::optional<SplitState> parse_split_state(std::string_view state, std::optional<std::string_view> error) {
  if (state == kNames[0]) return SplitState{SplitState::Creating{}};
  if (state == kNames[1]) return SplitState{SplitState::Moving{}};
  if (state == kNames[2]) return SplitState{SplitState::Finishing{}};
  if (state == kNames[3]) return SplitState{SplitState::Done{}};
  if (state == kNames[4]) return SplitState{SplitState::Failed{std::string(error.value_or(std::string_view()))}};
  return std::nullopt;
}

}  // namespace lockwren::sync
