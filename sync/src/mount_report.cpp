/*
 * Adds one mounting pass to a running report: mounted units and removed duplicates pile up over
 * the passes.
 */
#include "lockwren/sync/mount_report.hpp"

#include <iterator>

namespace lockwren::sync {

void merge_mount_report(MountPassReport& report, MountPassReport pass) {
  report.mounted.insert(report.mounted.end(), std::make_move_iterator(pass.mounted.begin()),
                        std::make_move_iterator(pass.mounted.end()));
  report.removed_duplicates.insert(report.removed_duplicates.end(),
                                   std::make_move_iterator(pass.removed_duplicates.begin()),
                                   std::make_move_iterator(pass.removed_duplicates.end()));
  // The waiting fields describe the state after the latest pass, so they replace the earlier
  // values; adding them up would keep waits that have ended.
  report.waiting_read_only_root = std::move(pass.waiting_read_only_root);
  report.waiting_unloaded = std::move(pass.waiting_unloaded);
}

}  // namespace lockwren::sync
