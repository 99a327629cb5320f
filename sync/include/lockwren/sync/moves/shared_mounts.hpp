#pragma once
// The engine's catch-up pass over every unit: pull (folder list first), push,
// pull, then the mounting rounds that give each shared unit a mount point in
// the account's tree. Reached through the facade by the provider's loop.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/moves/mount_report.hpp>
#include <lockwren/sync/pull/pull_write.hpp>
#include <lockwren/sync/push/push_types.hpp>

namespace lockwren::sync {

struct Engine;

struct SyncPassReport {
  std::vector<PullReport> pulls;  // every pull of the pass, in order
  std::vector<PushReport> pushes;
  MountReport mount;
};

// Reports gathered before an error are dropped; what was queued stays.
boost::asio::awaitable<tl::expected<SyncPassReport, SyncError>> mount_shared_folders(std::shared_ptr<Engine> engine);

}  // namespace lockwren::sync
