/*
 * Gives an op new block rows and a newly wrapped node key, made from its spool copy. The key is
 * wrapped first, a job on the blocking pool then seals the blocks and stores the rows, and only
 * after that succeeds does the op in memory change. Op and store therefore move to the new key
 * together.
 */
#include "push/reencrypt.hpp"

#include <algorithm>

#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "push/op_blocks.hpp"

namespace lockwren::sync {

RekeyedNode rekeyed_node(const Uuid& unit, const Uuid& node) {
  RekeyedNode pair{};
  // The unit fills the front of the pair and the node follows directly after it; swapping them
  // would name a different pair.
  std::copy(unit.begin(), unit.end(), pair.begin());
  std::copy(node.begin(), node.end(), pair.begin() + unit.size());
  return pair;
}

boost::asio::awaitable<tl::expected<RekeyedNode, SyncError>> reencrypt_from_spool(
    UploadSite site, std::shared_ptr<const core::Key32> node_key, Uuid node, OutboxOp& op,
    const core::FolderKeyRing& ring, std::uint32_t block_size) {
  const core::FolderKey current = core::current_folder_key(ring);
  const core::Bytes aad = core::node_key_aad(op.folder_id, node);
  OpWrap wrap{core::seal_with_folder_key(current.key, current.generation, aad, node_key->view(), core::system_random()),
              current.generation, node};
  // The job takes copies, wrap included, and no reference to op. That leaves the outer wrap
  // intact, so its key can be moved into op once the job is done.
  auto job = [store = site.store, fs = site.fs, pool = site.pool, op_id = op.op_id, spool = op.spool_name,
              hash = op.content_hash, node_key, node, block_size, wrap]() -> tl::expected<void, SyncError> {
    return reseal_op_blocks(*store, op_id, spool, *fs, *node_key, node, block_size, wrap, hash, pool);
  };
  auto done = co_await run_sync_job(*site.pool, job);
  if (!done) co_return tl::unexpected(done.error());
  op.wrapped_node_key = std::move(wrap.wrapped_node_key);
  op.wrap_generation = wrap.wrap_generation;
  op.effective_node_id = node;
  client::log::debug(kPushTarget, "blokken opnieuw versleuteld uit de spool", {{"op_id", op.op_id}});
  co_return rekeyed_node(op.folder_id, node);
}

}  // namespace lockwren::sync
