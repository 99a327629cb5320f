/*
 * Checks two helpers of the mount report on plain values, with no store or engine behind them. A
 * table of outbox operations goes through has_pending_delete, which decides whether a queued or
 * recently failed delete still stands for a node in one unit. Two reports then go through
 * merge_mount_report, which accumulates finished work but replaces the lists of units that wait.
 */
#include <lockwren/sync/moves/mount_report.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "local_state.hpp"

namespace lockwren::sync::mount_report_test {
namespace {

using test::id_of;

struct Op {
  Uuid folder_id{};
  Uuid node_id{};
  std::uint8_t kind = 5;
  std::uint8_t state = 1;
  std::int64_t created_ms = 0;
};

TEST(PendingDeleteTest, WhichOutboxOperationsHoldADuplicateBack) {
  constexpr std::int64_t now = 1'000'000'000'000;
  // With created_ms at the maximum, a wrapping now - created_ms would come out as 1 ms, which
  // looks like a fresh failure; the case expects false instead.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Uuid unit = id_of(1), node = id_of(2);
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::int64_t now;
    bool expected;
  };
  // States 1 to 3 count at any age, while a failed delete counts at 86,399,999 ms old and no
  // longer at 86,400,000.
  const std::vector<Case> cases = {
      {"no operations", {}, now, false},
      {"queued delete however old", {{unit, node, 5, 1, 0}}, now, true},
      {"uploading delete", {{unit, node, 5, 2, now}}, now, true},
      {"committing delete", {{unit, node, 5, 3, now}}, now, true},
      {"failed 1 ms inside the day", {{unit, node, 5, 6, now - 86'399'999}}, now, true},
      {"failed exactly a day ago", {{unit, node, 5, 6, now - 86'400'000}}, now, false},
      {"failed in the future", {{unit, node, 5, 6, now + 1}}, now, false},
      {"failed, age overflows", {{unit, node, 5, 6, std::numeric_limits<std::int64_t>::max()}}, kMin, false},
      {"done, conflict and cancelled never",
       {{unit, node, 5, 4, now}, {unit, node, 5, 5, now}, {unit, node, 5, 7, now}},
       now,
       false},
      {"a rename of the node", {{unit, node, 4, 1, now}}, now, false},
      {"a delete of another node", {{unit, id_of(3), 5, 1, now}}, now, false},
      {"the same node id in another unit", {{id_of(9), node, 5, 1, now}}, now, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_pending_delete(c.ops, unit, node, c.now), c.expected) << c.what;
}

TEST(MountReportTest, MergeAppendsWhatWasDoneAndKeepsTheLastWaits) {
  const std::pair<Uuid, Uuid> pair{id_of(7), id_of(8)};
  MountReport report{{id_of(1)}, {pair}, {id_of(2)}, {id_of(3)}};
  // Nothing is deduplicated: id 1 is in both reports and ends up twice.
  merge_mount_report(report, MountReport{{id_of(1), id_of(4)}, {}, {}, {id_of(5)}});
  EXPECT_EQ(report, (MountReport{{id_of(1), id_of(1), id_of(4)}, {pair}, {}, {id_of(5)}}));
  merge_mount_report(report, MountReport{});
  EXPECT_EQ(report.mounted.size(), 3u);
  EXPECT_EQ(report.removed.size(), 1u);
  EXPECT_TRUE(report.held.empty());
  EXPECT_TRUE(report.waiting.empty());
}

}  // namespace
}  // namespace lockwren::sync::mount_report_test
