#pragma once
// Preparing one planned operation's content for its link: every block the
// link will name is put on the server under a node key wrapped under the
// unit's current folder key generation. Keys of an older generation or of
// an appended version are renewed (an existing file's current content is
// fetched into the spool for that), stale block rows and purged blocks are
// sealed again from the spool copy, at most three times per call, and a spool
// copy that vanished or no longer holds the op's content fails that op alone.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/push/block_upload.hpp>
#include <lockwren/sync/push/push_types.hpp>

namespace lockwren::sync {

inline constexpr std::uint32_t kMaxBlockRenewals = 3;
inline constexpr std::string_view kSpoolCopyGoneText =
    "De kopie van de inhoud van deze opdracht is verdwenen; ze is niet uitgevoerd.";
inline constexpr std::string_view kRowsKeepStaleText =
    "De blokken van deze opdracht passen steeds niet bij haar kopie; probeer het later.";
inline constexpr std::string_view kBlocksKeepPurgingText =
    "De server ruimt blokken van deze opdracht steeds op; probeer het later.";

// The engine's pool, store, file system, server API and lease holder.
UploadSite upload_site(const Engine& engine);

// Uploaded: the op goes into the link, its entries carry their block ids and
// keys. Wait, UnitStatus: stop the unit and postpone. NotUploading: the op
// left state uploading. Failed: the op fails with the text. A SyncError is a
// local failure of the whole batch.
boost::asio::awaitable<tl::expected<UploadOutcome, SyncError>> push_op(std::shared_ptr<Engine> engine,
                                                                       const client::tree::UnitView& view,
                                                                       PreparedOp& prepared, RoundReport& report);

// Ops of one block each go up together: kOneBlockOpsAtOnce of them, their
// blocks kOneBlockPutsAtOnce at a time.
inline constexpr std::size_t kOneBlockOpsAtOnce = 32;
inline constexpr std::size_t kOneBlockPutsAtOnce = 8;

// An op whose content is one block sealed from its own spool copy under its
// own node and the current key generation, and that needs no new key.
bool one_block_op(const PreparedOp& prepared, const client::tree::UnitView& view, std::uint32_t block_size);

// push_op for several one-block ops of the view's unit at once. The copies
// are read and sealed once (the sealed blocks are put as they are), the
// block rows stored and the ops checked in by one transaction before the
// puts, and the blocks confirmed by one after them. An op that is not what
// this expects (rows of an earlier attempt, a copy gone or changed) goes
// through push_op alone. One answer per op, in order; reports[i] is the
// report of prepared[i].
boost::asio::awaitable<std::vector<tl::expected<UploadOutcome, SyncError>>> push_one_block_ops(
    std::shared_ptr<Engine> engine, const client::tree::UnitView& view, std::vector<PreparedOp*> prepared,
    std::vector<RoundReport*> reports);

}  // namespace lockwren::sync
