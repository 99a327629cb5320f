/*
 * Folds one round's report into a running one: mounts and removals add up, held and waiting units
 * are replaced.
 */
#include <lockwren/sync/moves/mount_report.hpp>

#include <iterator>

namespace lockwren::sync {

void merge_mount_report(MountReport& report, MountReport round) {
  report.mounted.insert(report.mounted.end(), std::make_move_iterator(round.mounted.begin()),
                        std::make_move_iterator(round.mounted.end()));
  report.removed.insert(report.removed.end(), std::make_move_iterator(round.removed.begin()),
                        std::make_move_iterator(round.removed.end()));
  // Both lists describe the latest round, so an empty one clears what stood before.
  report.held = std::move(round.held);
  report.waiting = std::move(round.waiting);
}

}  // namespace lockwren::sync
