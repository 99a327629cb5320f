#pragma once
// The folder-list merge: brings the folders table in line with the server's
// list of units the account may see and answers with one entry per unit. A
// unit that leaves the list keeps its row and is only marked unlisted and
// waiting (unavailable), so it comes back unchanged when it is listed again.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/sync/store/store.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/split_rows.hpp>

namespace lockwren::sync {

// Owner addresses of units owned by other accounts, by unit.
using OwnerEmails = std::map<Uuid, std::string>;

struct FolderListEntry {
  std::string name;  // empty while the unit's root node is not known here
  std::optional<std::string> owner_email;
  FolderStatus status;
  Uuid folder_id{};
  std::uint64_t known_seq = 0;
  bool is_root = false;
  bool read_only = true;
  bool operator==(const FolderListEntry&) const = default;
};

// In the caller's transaction.
sqlite::Result<FolderListEntry> folder_list_entry(sqlite::Connection& db, const FolderRow& row, const Uuid& user,
                                                  const OwnerEmails& owner_emails);

// Without a list only the entries are built. The account's root is recorded
// while none is stored or the listed one is the stored one: the server cannot
// re-point it to another folder.
tl::expected<std::vector<FolderListEntry>, SyncError> merge_folder_list(
    Store& store, const std::optional<std::vector<client::wire::FolderSummary>>& list, const Uuid& user,
    const OwnerEmails& owner_emails);

tl::expected<std::vector<FolderRow>, SyncError> read_all_folders(Store& store);
tl::expected<std::vector<SplitRow>, SyncError> read_unfinished_splits(Store& store);

}  // namespace lockwren::sync
