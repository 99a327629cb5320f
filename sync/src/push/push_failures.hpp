#pragma once
// How the push path sorts a server failure (wait and retry the unit, seal
// again, or fail the operations), and the waiting status a postponed unit
// stores with its growing retry delay.
#include <optional>
#include <string>
#include <variant>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/sync/base/clock.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/base/uuid.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_status.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kBlockPurgingReason = "block_purging";
inline constexpr std::string_view kNoSpoolCopyDetail = "opdracht zonder spoolkopie";

struct PushWait {
  WaitKind kind = WaitKind::offline;
  bool operator==(const PushWait&) const = default;
};
struct PushFailed {
  std::string text;
  bool operator==(const PushFailed&) const = default;
};
using PushErrorOutcome = std::variant<PushWait, PushFailed>;

std::optional<WaitKind> push_failure_kind(const client::ClientError& error);
// internal, unavailable, too_many_attempts; never a transport failure.
bool is_transient_server_error(const client::ClientError& error);
// chain_rejected naming "unknown-block"; the client error carries the
// server's reason inside its message, so one search covers reason and text.
bool is_chain_rejected_unknown_block(const client::ClientError& error);
// The display text of the engine's own conversion.
std::string client_error_to_sync(const client::ClientError& error);
PushErrorOutcome push_error_outcome(const client::ClientError& error);
SyncError error_no_spool_copy();

// The waiting status itself is stored by store_waiting_status (push_waits.hpp).

}  // namespace lockwren::sync
