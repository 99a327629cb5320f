/*
 * Builds labels for engine instances, checks and compares small values for the engine, and runs
 * two write jobs against the store. Both jobs follow one path: a closure that owns its arguments
 * goes to the thread pool through run_on_store and does its work inside a single write
 * transaction. Failures travel back as SyncError values.
 */
#include <lockwren/sync/engine/engine_parts.hpp>

#include <unistd.h>

#include <atomic>

#include <lockwren/client/log.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/changes_feed.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

namespace lockwren::sync {

std::string engine_instance_label(std::string_view name) {
  static std::atomic<std::uint32_t> opened{0};
  // fetch_add returns the count before the increment, so with pid 4211 the first label for "sync"
  // is "sync-4211" and the next is "sync-4211-1". The counter is shared by all names.
  const std::uint32_t n = opened.fetch_add(1);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::string label = std::string(name) + "-" + std::to_string(pid);
  if (n != 0) label += "-" + std::to_string(n);
  return label;
}

tl::expected<core::Key32, SyncError> writer_secret_array(core::ByteView secret) {
  if (secret.size() != core::Key32::size()) {
    return tl::unexpected(SyncError::Crypto{"De schrijverssleutel heeft niet de juiste lengte."});
  }
  return core::Key32::from(secret);
}

bool is_rename_lapsed_error(const std::optional<std::string>& op_error) {
  return op_error && *op_error == kRenameLapsedText;
}

boost::asio::awaitable<tl::expected<void, SyncError>> release_unit_lease(boost::asio::thread_pool& pool,
                                                                         std::shared_ptr<Store> store, Uuid unit_id,
                                                                         std::string holder) {
  auto release = [unit_id, holder = std::move(holder)](Store& s) -> tl::expected<void, SyncError> {
    return with_write_tx(s, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      auto released = release_lease(tx.db(), unit_id, holder);
      if (!released) return tl::unexpected(std::move(released.error()));
      return {};
    });
  };
  co_return co_await run_on_store(pool, std::move(store), release);
}

// Returns the error the caller should report: the one passed in once the damage is recorded, or
// the store's own error if recording failed.
boost::asio::awaitable<SyncError> mark_version_corrupt(boost::asio::thread_pool& pool, std::shared_ptr<Store> store,
                                                       Uuid folder_id, Uuid node_id, std::uint64_t seq,
                                                       SyncError error) {
  auto record = [folder_id, node_id, seq](Store& s) -> tl::expected<bool, SyncError> {
    return with_write_tx(s, [&](Transaction& tx) -> tl::expected<bool, SyncError> {
      sqlite::Connection& db = tx.db();
      auto marked = mark_content_corrupt(db, folder_id, node_id, seq);
      if (!marked) return tl::unexpected(std::move(marked.error()));
      auto node = get_node(db, folder_id, node_id);
      if (!node) return tl::unexpected(std::move(node.error()));
      // The node itself is flagged only when the damaged version is its current one. With the node
      // at version 7, a damaged version 5 marks just the content.
      if (*node && (*node)->version == seq) {
        auto previous = set_node_corrupt(db, folder_id, node_id, true);
        if (!previous) return tl::unexpected(std::move(previous.error()));
        // Only the first report feeds the node again.
        if (*previous && !**previous) {
          // A trashed node is fed as a deletion, so that the feed entry agrees with the node's
          // state.
          auto fed = append_feed(db, folder_id, node_id, (*node)->trashed ? kFeedDeleted : kFeedUpdated, seq);
          if (!fed) return tl::unexpected(std::move(fed.error()));
        }
      }
      return *marked;
    });
  };
  auto recorded = co_await run_on_store(pool, std::move(store), record);
  if (!recorded) co_return std::move(recorded.error());
  client::log::warn(kFetchTarget, "beschadigde versie overgeslagen", {{"marked", *recorded}});
  co_return error;
}

}  // namespace lockwren::sync
