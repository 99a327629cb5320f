#pragma once
// The state of a folder split as it is kept in the splits table: one of five
// lower-case names in `state`, and for a failed split its reason in `error`.
// parse_split_state is the one way back from the stored columns to a state.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lockwren::sync {

struct SplitState {
  struct Creating {
    bool operator==(const Creating&) const = default;
  };
  struct Moving {
    bool operator==(const Moving&) const = default;
  };
  struct Finishing {
    bool operator==(const Finishing&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Creating, Moving, Finishing, Done, Failed> value;
  bool operator==(const SplitState&) const = default;
};

// "creating", "moving", "finishing", "done" or "failed".
std::string_view split_state_name(const SplitState& state);

// The state of a stored name and reason. Names are compared byte for byte (no
// trimming, no case folding); an unknown name gives none. The reason is read
// only for "failed", where none gives an empty reason.
std::optional<SplitState> parse_split_state(std::string_view state, std::optional<std::string_view> error);

}  // namespace lockwren::sync
