/*
 * Sorts a client error into what the push does next. push_error_outcome is the main path: block
 * purging fails with a fixed reason, errors push_failure_kind knows make the unit wait, and the
 * rest fail with display text. The other predicates answer narrower questions about the same
 * server kinds.
 */
#include "push/push_failures.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/store/storage_error.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>

namespace lockwren::sync {

namespace {

const client::ClientError::Api* api_error(const client::ClientError& error) {
  return error.get<client::ClientError::Api>();
}

bool kind_in(const client::ClientError::Api& api, std::initializer_list<std::string_view> kinds) {
  for (auto kind : kinds) {
    if (api.kind == kind) return true;
  }
  return false;
}

}  // namespace

std::optional<WaitKind> push_failure_kind(const client::ClientError& error) {
  if (error.get<client::ClientError::Transport>()) return WaitKind::offline;
  const auto* api = api_error(error);
  // An error that is neither transport nor a server answer has no waiting kind.
  if (!api) return std::nullopt;
  // unauthorized waits like being offline, yet is_transient_server_error does not count it, so the
  // two lists differ on purpose of use and should not be merged.
  if (kind_in(*api, {"internal", "unavailable", "too_many_attempts", "unauthorized"})) return WaitKind::offline;
  if (api->kind == "read_only") return WaitKind::read_only;
  if (api->kind == "quota_exceeded") return WaitKind::quota_full;
  if (api->kind == "rotation_required") return WaitKind::rotation_required;
  if (kind_in(*api, {"not_found", "forbidden"})) return WaitKind::unavailable;
  return std::nullopt;
}

bool is_transient_server_error(const client::ClientError& error) {
  const auto* api = api_error(error);
  return api && kind_in(*api, {"internal", "unavailable", "too_many_attempts"});
}

bool is_chain_rejected_unknown_block(const client::ClientError& error) {
  const auto* api = api_error(error);
  return api && api->kind == "chain_rejected" && api->message.find("unknown-block") != std::string::npos;
}

std::string client_error_to_sync(const client::ClientError& error) {
  return sync_error_text(sync_error_from_client(error, std::nullopt));
}

PushErrorOutcome push_error_outcome(const client::ClientError& error) {
  // The bare constant is kept as the text because spool_content in push_op compares a refusal with
  // it to decide on a new key; display text would not match.
  if (const auto* api = api_error(error); api && api->kind == kBlockPurgingReason) {
    return PushFailed{std::string(kBlockPurgingReason)};
  }
  if (auto kind = push_failure_kind(error)) return PushWait{*kind};
  return PushFailed{client_error_to_sync(error)};
}

SyncError error_no_spool_copy() { return storage_error(kNoSpoolCopyDetail); }

}  // namespace lockwren::sync
