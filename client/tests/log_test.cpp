#include <thread>

#include <gtest/gtest.h>

#include "lockwren/client/log.hpp"

namespace lockwren::client::log {
namespace {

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

TEST(Log, CaptureSeesEventsFromOtherThreadsAndStopsWhenDropped) {
  std::size_t seen = 0;
  {
    Capture capture;
    std::thread([] { info("lockwren_sync::engine", "mappenlijst samengevoegd"); }).join();
    seen = capture.texts("lockwren_sync::engine").size();
  }
  Capture later;
  EXPECT_EQ(seen, 1u);
  EXPECT_TRUE(later.records().empty());
}

}  // namespace
}  // namespace lockwren::client::log
