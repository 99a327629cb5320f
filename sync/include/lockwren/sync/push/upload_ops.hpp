#pragma once
// The store operations an upload checks in with: the sealed block rows of an
// op, the check-in that renews the unit's lease and records a confirmed
// block, and adopting a spool copy made for an op at push time. Each runs in
// its own transaction (writes immediate, reads deferred).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/upload_chunks.hpp>

namespace lockwren::sync {

// What an uploader is told at each check-in.
struct UploadVerdict {
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  struct LeaseLost {
    bool operator==(const LeaseLost&) const = default;
  };
  // No longer uploading, or gone.
  struct OpMovedOn {
    bool operator==(const OpMovedOn&) const = default;
  };
  struct Stop {
    FolderStatus status;
    bool operator==(const Stop&) const = default;
  };
  std::variant<Continue, LeaseLost, OpMovedOn, Stop> value;
  bool operator==(const UploadVerdict&) const = default;
};

tl::expected<std::vector<UploadChunk>, SyncError> read_upload_chunks(Store& store, std::int64_t op_id);

// Renews the lease (ttl kUnitLeaseMs), confirms the block when given, and
// answers from the unit's status and the op's state. What it wrote stays,
// whatever the verdict. A unit without a row: not_found.
tl::expected<UploadVerdict, SyncError> check_upload_progress(Store& store, const Uuid& unit, std::string_view holder,
                                                             std::optional<std::uint32_t> confirmed_idx,
                                                             std::int64_t op_id);

// The check-in after several blocks of the op went through: each confirmed,
// the lease renewed once, one verdict.
tl::expected<UploadVerdict, SyncError> check_in_uploaded_blocks(Store& store, const Uuid& unit, std::string_view holder,
                                                                std::span<const std::uint32_t> confirmed_idx,
                                                                std::int64_t op_id);

// The same check-in inside the caller's write transaction, so that the
// check-ins of many small uploads share one.
tl::expected<UploadVerdict, SyncError> upload_progress_in(Transaction& tx, const Uuid& unit, std::string_view holder,
                                                          std::optional<std::uint32_t> confirmed_idx,
                                                          std::int64_t op_id);

// The check-in of several ops of the unit at once, in the caller's write
// transaction: each op's block confirmed when given, the lease renewed and
// the unit's state read once; a verdict per op, in the order given.
tl::expected<std::vector<UploadVerdict>, SyncError> upload_progress_of_ops(Transaction& tx, const Uuid& unit,
                                                                           std::string_view holder,
                                                                           std::optional<std::uint32_t> confirmed_idx,
                                                                           std::span<const std::int64_t> op_ids);

// Renames "prep-" + name to "tmp-" + name and names it in the op's row.
tl::expected<std::string, SyncError> set_op_spool_copy(Store& store, SyncFs& fs, std::int64_t op_id,
                                                       std::string_view spool_name);

}  // namespace lockwren::sync
