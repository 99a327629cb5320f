/*
 * Checks the mapping between a split state and its stored form, a name with an optional reason,
 * without using a database. The first table goes from stored text to state, including texts that
 * must give no state at all; the second goes from state to name and back again.
 */
#include <gtest/gtest.h>

#include <lockwren/sync/tables/split_state.hpp>

namespace lockwren::sync::split_state_test {
namespace {

using S = SplitState;

TEST(SplitStateNames, StoredNamesAndReasonsGiveTheirStates) {
  struct Case {
    std::string_view state;
    std::optional<std::string_view> error;
    std::optional<SplitState> expected;
  };
  // The reason counts only for failed, where a missing one reads as empty; other states ignore it.
  // Names must match exactly in case, spaces and length. The explicit length 7 keeps the trailing
  // NUL in the view, which a plain literal would lose.
  const Case cases[] = {
      {"creating", std::nullopt, S{S::Creating{}}},
      {"moving", std::nullopt, S{S::Moving{}}},
      {"finishing", "oude reden", S{S::Finishing{}}},
      {"done", "wordt genegeerd", S{S::Done{}}},
      {"failed", std::nullopt, S{S::Failed{""}}},
      {"failed", "", S{S::Failed{""}}},
      {"failed", " Schijf vol;\n\"é\" ", S{S::Failed{" Schijf vol;\n\"é\" "}}},
      {"Done", std::nullopt, std::nullopt},
      {"DONE", std::nullopt, std::nullopt},
      {" done", std::nullopt, std::nullopt},
      {"done ", std::nullopt, std::nullopt},
      {"Moving", std::nullopt, std::nullopt},
      {"fail", "reden", std::nullopt},
      {std::string_view("failed\0", 7), "reden", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Printing through gtest quotes and escapes the text, so spaces and the NUL show up in a
    // failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.state)));
    EXPECT_EQ(parse_split_state(c.state, c.error), c.expected);
  }
}

TEST(SplitStateNames, EveryStateReadsBackFromItsNameAndReason) {
  const SplitState states[] = {S{S::Creating{}},
                               S{S::Moving{}},
                               S{S::Finishing{}},
                               S{S::Done{}},
                               S{S::Failed{"Deze map blijft veranderen; probeer het later opnieuw."}},
                               S{S::Failed{""}}};
  const std::string_view names[] = {"creating", "moving", "finishing", "done", "failed", "failed"};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    const auto& state = states[i];
    EXPECT_EQ(split_state_name(state), names[i]);
    std::optional<std::string_view> reason;
    // The view points into the states array, which outlives the parse call below.
    if (const auto* failed = std::get_if<S::Failed>(&state.value)) reason = failed->reason;
    EXPECT_EQ(parse_split_state(split_state_name(state), reason), state);
  }
}

}  // namespace
}  // namespace lockwren::sync::split_state_test
