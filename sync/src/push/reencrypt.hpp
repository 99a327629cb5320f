#pragma once
// Sealing an operation's content again from its spool copy under a fresh node
// key: for an op whose key is wrapped under an older folder key generation,
// whose stored block rows no longer fit, or whose blocks the server purged or
// does not know. The new wrapped key, its generation, the effective node and
// the new block rows (all unconfirmed) are stored in one transaction; nothing
// is uploaded here.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/push/block_upload.hpp>
#include <lockwren/sync/push/push_types.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>

namespace lockwren::sync {

// The round report's name for a (unit, node) pair that got a new key.
RekeyedNode rekeyed_node(const Uuid& unit, const Uuid& node);

// Seals the op's copy block by block under node_key for node (an op without
// a copy gets one empty block), checks that the copy still hashes to the
// op's content_hash when it has one, and stores the key wrapped under the
// ring's current generation with the new block rows. On success the
// in-memory op carries the new key, generation and effective node, and the
// answer is the pair to record as rekeyed: the node the blocks are now sealed
// under. On failure nothing is written and the op is unchanged: a missing
// copy is io NotFound, one that no longer holds the op's content storage
// kSpoolNotOpContentDetail, above 4096 blocks too_large.
boost::asio::awaitable<tl::expected<RekeyedNode, SyncError>> reencrypt_from_spool(
    UploadSite site, std::shared_ptr<const core::Key32> node_key, Uuid node, OutboxOp& op,
    const core::FolderKeyRing& ring, std::uint32_t block_size);

}  // namespace lockwren::sync
