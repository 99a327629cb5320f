/*
 * Checks the logging functions through what a Capture records and through the text that
 * format_event builds. The compile-time checks at the top fix which types may become a field value
 * at all. The tests after them send events and read them back from the capture, or format a single
 * event and compare the whole string. The log level and the number of attached captures outlive a
 * single call, so the tests put the level back and compare counts with a starting value.
 */
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <lockwren/client/log.hpp>
#include <lockwren/client/testing/log_capture.hpp>

namespace lockwren::client::log::log_test {
namespace {

// The wiping types have no way into a log field.
static_assert(!std::is_constructible_v<Field, std::string_view, const core::SecretBytes&>);
static_assert(!std::is_constructible_v<Field, std::string_view, const core::SecretString&>);
static_assert(!std::is_constructible_v<Field, std::string_view, const core::Key32&>);
static_assert(!std::is_constructible_v<Field, std::string_view, const core::SecretArray<64>&>);
// These two show that the refusals above are due to the argument types, and not to a Field that
// can be built from nothing.
static_assert(std::is_constructible_v<Field, std::string_view, const std::string&>);
static_assert(std::is_constructible_v<Field, std::string_view, std::uint64_t>);

TEST(Log, EventsCarryTheirTargetMessageAndNamedFields) {
  Capture capture;
  info("lockwren_sync::store", "lokale toestand geopend", {{"soort", "wal"}, {"aantal", 3}});
  warn("lockwren_sync::push", "opdracht mislukt", {{"reden", "schijf vol"}});

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "lockwren_sync::store");
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].text, "lokale toestand geopend soort=wal aantal=3");
  EXPECT_EQ(records[1].target, "lockwren_sync::push");
  EXPECT_EQ(records[1].text, "opdracht mislukt reden=\"schijf vol\"");
  EXPECT_EQ(capture.texts("lockwren_sync::push"), std::vector<std::string>{"opdracht mislukt reden=\"schijf vol\""});
}

TEST(Log, FieldValuesThatCouldForgeAnotherFieldOrLineAreQuoted) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The empty value is quoted so that it stays visible, and a newline becomes the four characters
  // \x0a, which keeps the event on one line. A backslash alone does not cause quoting: map\naam is
  // written as it stands.
  const Case cases[] = {
      {"gewoon", "gewoon"},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"x\" y=\"z", "\"x\\\" y=\\\"z\""},
      {"regel\nnep=1", "\"regel\\x0anep=1\""},
      {"map\\naam", "map\\naam"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_event("m", {{"veld", c.value}}), "m veld=" + c.written) << c.value;
  }
}

TEST(Log, NumbersAreWrittenInDecimalWhateverTheirType) {
  // The lowest 64-bit value is spelled as a subtraction, because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  EXPECT_EQ(format_event("m", {{"a", -5},
                               {"b", std::uint64_t{18446744073709551615u}},
                               {"c", true},
                               {"d", std::int64_t{-9223372036854775807 - 1}}}),
            "m a=-5 b=18446744073709551615 c=1 d=-9223372036854775808");
}

TEST(Log, EventsBelowTheLevelAreDropped) {
  Capture capture;
  ASSERT_EQ(level(), Level::info);
  debug("lockwren_sync::store", "te fijn");
  set_level(Level::debug);
  EXPECT_TRUE(enabled(Level::debug));
  debug("lockwren_sync::store", "nu wel", {{"aantal", 1}});
  // Put back to info, since later tests in the same process start from this level.
  set_level(Level::info);
  EXPECT_FALSE(enabled(Level::debug));
  EXPECT_EQ(capture.texts("lockwren_sync::store"), std::vector<std::string>{"nu wel aantal=1"});
}

TEST(Log, CaptureSeesEventsFromOtherThreadsAndStopsWhenDropped) {
  std::size_t seen = 0;
  const std::size_t before = Capture::attached();
  {
    Capture capture;
    EXPECT_EQ(Capture::attached(), before + 1);
    std::thread([] { info("lockwren_sync::engine", "mappenlijst samengevoegd"); }).join();
    seen = capture.texts("lockwren_sync::engine").size();
  }
  EXPECT_EQ(Capture::attached(), before);
  // Attached only after the event was logged, so it must stay empty: a new capture gets no earlier
  // events.
  Capture later;
  EXPECT_EQ(seen, 1u);
  EXPECT_TRUE(later.records().empty());
}

}  // namespace
}  // namespace lockwren::client::log::log_test
