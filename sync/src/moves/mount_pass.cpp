/*
 * Drives the pass as a chain of awaited steps that all add to one SyncPassReport. The helpers take
 * the engine and the report by reference, which works because mount_shared_folders owns both in
 * its own frame and awaits each helper at once. On an error only the error is returned, and the
 * report gathered so far is dropped.
 */
#include "moves/mount_pass.hpp"

#include <utility>

#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/moves/split_folder.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/push/push_unit.hpp>

namespace lockwren::sync {

namespace {

template <class T>
using Answer = boost::asio::awaitable<tl::expected<T, SyncError>>;

// Takes the entries in order up to the first error, which ends the pass.
template <class Report>
tl::expected<void, SyncError> collect(std::vector<tl::expected<Report, SyncError>> entries, std::vector<Report>& into) {
  // Entries before the failing one stay in the target list; those after it are not looked at.
  for (auto& entry : entries) {
    if (!entry) return tl::unexpected(std::move(entry.error()));
    into.push_back(std::move(*entry));
  }
  return {};
}

Answer<void> pull_all(const std::shared_ptr<Engine>& engine, SyncPassReport& report) {
  co_return collect(co_await pull_with_folder_list(engine), report.pulls);
}

Answer<void> push_all(const std::shared_ptr<Engine>& engine, SyncPassReport& report) {
  co_return collect(co_await push_all_units(engine), report.pushes);
}

Answer<void> push_then_pull(const std::shared_ptr<Engine>& engine, SyncPassReport& report) {
  // Pushing first sends the queued work out, so the pull after it can bring back its result.
  if (auto pushed = co_await push_all(engine, report); !pushed) co_return pushed;
  co_return co_await pull_all(engine, report);
}

}  // namespace

Answer<SyncPassReport> mount_shared_folders(std::shared_ptr<Engine> engine) {
  SyncPassReport report;
  if (auto pulled = co_await pull_all(engine, report); !pulled) co_return tl::unexpected(std::move(pulled.error()));
  if (auto synced = co_await push_then_pull(engine, report); !synced) {
    co_return tl::unexpected(std::move(synced.error()));
  }
  // Each split round only queues work; its push and pull carry it out. The
  // pass has no stop of its own: the splits' token is never set here.
  const CancelToken never;
  for (int round = 1; round <= kSplitRounds; ++round) {
    auto resumed = co_await resume_splits(engine, never);
    if (!resumed) co_return tl::unexpected(std::move(resumed.error()));
    if (!*resumed) break;
    if (auto synced = co_await push_then_pull(engine, report); !synced) {
      co_return tl::unexpected(std::move(synced.error()));
    }
  }
  for (int round = 1; round <= kMountRounds; ++round) {
    auto mounted = co_await mount_round(engine);
    if (!mounted) co_return tl::unexpected(std::move(mounted.error()));
    // Worked out before the report is moved from on the next line. A round that neither mounted
    // nor removed anything queued no work to sync, and a new plan would find the same state.
    const bool changed = !mounted->mounted.empty() || !mounted->removed.empty();
    merge_mount_report(report.mount, std::move(*mounted));
    if (!changed) break;
    if (auto synced = co_await push_then_pull(engine, report); !synced) {
      co_return tl::unexpected(std::move(synced.error()));
    }
  }
  co_return report;
}

}  // namespace lockwren::sync
