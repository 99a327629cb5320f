#pragma once
// A move of an item (a file, or a folder with everything under it) into
// another unit, planned and written as one group: creates in the target,
// deletes in the source (children before parents), one moves row with its
// op_deps, and a planned moved row per item.
//
// check_move_plan only reads; the caller then wraps keys and makes spool
// copies without holding the database; write_move_plan runs in the write
// transaction that stores the group and first checks everything again (item
// versions, trash marks, pending work, earlier copies, the target), before
// it writes or renames anything: a change in between is busy or not_found,
// with nothing written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/fs/sync_fs.hpp>
#include <lockwren/sync/store/sqlite.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/node_rows.hpp>

namespace lockwren::sync {

// At most this many items, the moved item included, move in one go.
inline constexpr std::size_t kMoveItemLimit = 100000;

inline constexpr std::string_view kMoveRootText =
    "De wortelmap kan niet naar een andere gedeelde map verplaatst worden.";
inline constexpr std::string_view kMoveMountInsideText = "Deze map bevat een gedeelde map; verplaats die eerst apart.";
inline constexpr std::string_view kMoveTooManyText = "Deze map bevat te veel onderdelen om in één keer te verplaatsen.";
inline constexpr std::string_view kMoveSameUnitText =
    "Dit onderdeel staat al in deze gedeelde map; verplaats het door het te hernoemen.";

struct MoveRequest {
  Uuid user_id{};
  Uuid source_unit{};
  Uuid source_node{};
  Uuid target_unit{};
  Uuid target_node{};  // a folder or mount point that becomes the parent
  std::optional<core::Bytes> new_name;
};

struct EarlierCopy {
  NodeRow copy;  // a live copy an earlier landed move left in the target
  bool content_differs = false;
};

struct MovePlanItem {
  NodeRow source;
  core::Bytes name;
  core::Bytes wrapped_key;                // filled by the caller
  std::optional<std::string> spool_name;  // filled by the caller ("prep-" + it in the spool)
  std::optional<EarlierCopy> earlier_copy;
  Uuid new_id{};
  Uuid new_parent{};
  std::uint32_t wrap_generation = 0;  // filled by the caller
};

struct MovePlan {
  FolderRow target;                 // the resolved target unit
  std::vector<MovePlanItem> items;  // the moved item first, then its subtree
  std::uint32_t target_number = 0;  // the target's folder key generation
};

tl::expected<MovePlan, SyncError> check_move_plan(sqlite::Connection& db, const MoveRequest& request,
                                                  core::RandomSource& random = core::system_random());

struct WrittenMove {
  std::int64_t move_id = 0;
  std::vector<std::int64_t> op_ids;  // creates, then deletes
};

tl::expected<WrittenMove, SyncError> write_move_plan(sqlite::Connection& db, SyncFs& fs,
                                                     const std::filesystem::path& spool_dir, const MovePlan& plan,
                                                     const Uuid& source_unit, const Uuid& source_node,
                                                     const Uuid& target_unit, const Uuid& target_node,
                                                     std::int64_t now_ms);

// A live copy that an earlier landed move of the item left in the target;
// busy for the target while the copy has unfinished work.
tl::expected<std::optional<EarlierCopy>, SyncError> earlier_move_copy(sqlite::Connection& db, const Uuid& source_unit,
                                                                      const Uuid& item, const Uuid& target_unit,
                                                                      const NodeRow& item_row);

// Renames the spool file "prep-" + name to "tmp-" + name and returns the
// latter; a missing prepared copy is the storage error "een spoolkopie is
// verdwenen voordat haar rij geschreven was".
tl::expected<std::string, SyncError> finish_spool_copy(SyncFs& fs, const std::filesystem::path& spool_dir,
                                                       std::string_view spool_name);
// finish_spool_copy of each name, with the spool directory opened once.
std::vector<tl::expected<std::string, SyncError>> finish_spool_copies(SyncFs& fs,
                                                                      const std::filesystem::path& spool_dir,
                                                                      const std::vector<std::string>& spool_names);

}  // namespace lockwren::sync
