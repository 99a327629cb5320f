#pragma once
// EngineFacade: the only way into a running engine for the files-on-demand
// provider and the application. It does no synchronisation work of its own:
// each method parses its text arguments (text_forms.hpp), calls one engine or
// store operation, turns the result into a record of records.hpp and every
// failure into an FfiError (ffi_errors.hpp).
//
// Threads. The synchronous methods may be called from any thread, the
// provider's callback and worker threads included; each runs its one store
// transaction on the calling thread. The store has one connection behind a
// mutex, so a read waits while a push round holds a write transaction.
// The asynchronous methods run on the engine's runtime and hold a reference
// to the facade while they run.
//
// Methods marked "session" watch for the server's "unauthorized": it is
// reported once per facade (report_session_rejected) and the method fails
// with device_revoked.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/client/account/ffi_error.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/ffi/event_pump.hpp>
#include <lockwren/ffi/listeners.hpp>
#include <lockwren/ffi/records.hpp>
#include <lockwren/sync/engine/engine.hpp>

namespace lockwren::ffi {

using client::account::FfiError;
template <class T>
using FfiResult = tl::expected<T, FfiError>;
template <class T>
using FfiTask = boost::asio::awaitable<FfiResult<T>>;

class EngineFacade : public std::enable_shared_from_this<EngineFacade> {
 public:
  EngineFacade(client::Runtime& runtime, std::shared_ptr<sync::Engine> engine);
  EngineFacade(const EngineFacade&) = delete;
  EngineFacade& operator=(const EngineFacade&) = delete;

  client::Runtime& runtime() const noexcept { return runtime_; }
  const std::shared_ptr<sync::Engine>& engine() const noexcept { return engine_; }

  // --- synchronous methods ---------------------------------------------

  // A refused op key, or an op that does not exist, is no record.
  FfiResult<std::optional<ItemRecord>> op_item_view(std::string_view op_key);
  // 0 present, 1 local work has still to settle, 2 absent.
  FfiResult<std::uint8_t> item_state(std::string_view item_key);
  // 0 online only, 1 kept local, 2 inherit; anything else counts as 1.
  FfiResult<void> set_node_policy(std::string_view item_key, std::uint8_t policy);
  FfiResult<std::vector<std::string>> queue_delete_tree(std::string_view item_key,
                                                        std::uint64_t base_version);  // session
  FfiResult<std::vector<UploadProgressEntry>> list_upload_progress(std::optional<std::string_view> unit_key);
  // The application's name for list_upload_progress: the pending transfers
  // with their state bytes, of one unit or of all.
  FfiResult<std::vector<UploadProgressEntry>> transfer_list(std::optional<std::string_view> unit_key) {
    return list_upload_progress(unit_key);
  }
  FfiResult<bool> unit_is_owned(std::string_view unit_key);
  FfiResult<std::uint32_t> queue_restore_items(const std::vector<std::string>& item_keys);  // session
  FfiResult<std::uint64_t> pending_op_count();
  FfiResult<UnitStatus> unit_status(std::string_view unit_key);
  // The application's name for unit_status: the folder's state, or the
  // session-rejected value once this device's session was rejected.
  FfiResult<UnitStatus> get_folder_row(std::string_view unit_key) { return unit_status(unit_key); }
  FfiResult<std::string> changes_feed_cursor();
  FfiResult<std::optional<std::string>> visible_parent_key(std::string_view item_key);
  FfiResult<QueuedOp> queue_new_file(std::string_view parent_key, std::string_view name, std::string_view spool_source,
                                     bool repeat);  // session
  // queue_new_file for each file of a burst, through the engine's batch
  // intake: the copies flushed together, the rows written in one
  // transaction. One result per file, in order.
  std::vector<FfiResult<QueuedOp>> queue_new_files(const std::vector<NewFileRequest>& files, bool repeat);  // session
  FfiResult<std::uint8_t> effective_policy(std::string_view item_key);
  FfiResult<bool> unit_is_read_only(std::string_view unit_key);
  FfiResult<QueuedOp> queue_modify(std::string_view item_key, std::uint64_t base_version,
                                   std::string_view spool_source);  // session
  FfiResult<ChangesPage> changes_since(std::string_view cursor, std::uint32_t limit);
  FfiResult<void> set_node_materialized(std::string_view item_key, bool materialized);
  // set_node_materialized for each item in one transaction; an item with no
  // node yet is left out.
  FfiResult<void> set_nodes_materialized(const std::vector<std::string>& item_keys, bool materialized);
  FfiResult<void> revoke_delete(std::string_view item_key);                                  // session
  FfiResult<QueuedOp> queue_new_folder(std::string_view parent_key, std::string_view name);  // session
  FfiResult<std::string> hash_local_file(std::string_view path);
  FfiResult<std::optional<ItemRecord>> item_view(std::string_view item_key);
  FfiResult<std::string> queue_rename(std::string_view item_key, std::uint64_t base_version,
                                      std::optional<std::string_view> new_parent_key,
                                      std::optional<std::string_view> new_name);  // session
  // A mount point lists the children of the mounted unit's root; a mounted
  // unit not loaded yet is unavailable.
  FfiResult<std::vector<ItemRecord>> list_children(std::string_view item_key);
  FfiResult<std::vector<VersionRecord>> item_versions(std::string_view item_key);
  FfiResult<void> cancel_outbox_op(std::string_view op_key);
  FfiResult<bool> may_release(std::string_view item_key);
  FfiResult<std::optional<ItemRecord>> root_item_view();

  // The units waiting for their sharer's confirmation, in unit order.
  FfiResult<std::vector<SharerWaitRecord>> sharer_waits();

  // The tree parent of a node as the engine records it (no mount crossing).
  FfiResult<std::optional<std::string>> node_parent(std::string_view item_key);
  // The account's root folder as a unit key; none before it is known.
  FfiResult<std::optional<std::string>> root_folder_id();

  // Waits on the runtime for the owner's end of the folder's sharing
  // (folder_sharing.hpp); never from one of the runtime's own threads.
  FfiResult<void> stop_sharing_folder(std::string_view unit_key);

  // --- asynchronous methods (session) ------------------------------------

  FfiTask<PushReportRecord> run_push(std::string unit_key);
  // The version `version` when bit 0 of `flags` is set and it is not 0,
  // else the item's current one.
  FfiTask<ItemRecord> run_fetch(std::string item_key, std::uint64_t flags, std::uint64_t version,
                                std::string destination);
  FfiTask<bool> recheck_owner_confirmation(std::string unit_key);
  // Accepts a folder another account shares once the user has compared the
  // sharer's code: pins the sharer as confirmed and pulls the folder. Only
  // the canonical lower-case folder id is taken.
  FfiTask<void> confirm_owner(std::string folder_id, std::string code);
  // Moves the item (with its subtree) under new_parent_key in another unit,
  // named new_name or its own name; queued as one move for the push rounds.
  // A refused key is not_found before anything is read.
  FfiTask<MoveRecord> run_move_across_units(std::string item_key, std::string new_parent_key,
                                            std::optional<std::string> new_name);

  // --- step-up (a fresh second factor before signing another device out) ---

  // Asks the server for a challenge and keeps its token inside the facade,
  // replacing any earlier one; the account's factor kinds ("totp" 0,
  // "webauthn" 1, in the server's order) and the WebAuthn options as JSON.
  FfiTask<StepUpStart> step_up_start();  // session
  // Checks the session with the device list (the code is not sent when that
  // fails), then answers the kept challenge once with the authenticator
  // code; the token is used up whatever the outcome. No token, or a code the
  // server refuses, is wrong_code (not a rejected session).
  FfiTask<void> step_up_finish(core::SecretString code);  // session

  // --- listeners (event_pump.hpp, listeners.hpp) ---------------------------

  // Registers the listener and starts its event pump; keep the subscription
  // for as long as the listener is to hear from the engine. The facade must
  // be owned by a shared_ptr.
  std::shared_ptr<EngineSubscription> subscribe(std::shared_ptr<EngineListener> listener, EventPumpTiming timing = {});
  ListenerList& listeners() noexcept { return listeners_; }
  // Whether the server's event stream of some pump is lost: from a refused
  // reopen (or the stream's end) until a stream opens again. Each pump tells
  // its listener status_changed when its stream is lost and when it is back.
  bool server_events_lost() const noexcept { return lost_streams_.load() > 0; }
  // For the pumps: one stream more (or less) that is lost.
  void count_lost_stream(bool lost) noexcept { lost_streams_ += lost ? 1 : -1; }

  // --- session --------------------------------------------------------------

  bool session_rejected() const noexcept { return session_rejected_.load(); }
  // Sets the session-rejected flag once, warns, and tells every registered
  // listener status_changed (without holding the list's lock); later calls
  // do nothing.
  void report_session_rejected();

 private:
  client::Runtime& runtime_;
  std::shared_ptr<sync::Engine> engine_;
  ListenerList listeners_;
  std::mutex step_up_mutex_;  // held only to put the token in or take it out
  std::optional<core::SecretString> pending_step_up_;
  std::atomic<bool> session_rejected_{false};
  std::atomic<int> lost_streams_{0};
};

}  // namespace lockwren::ffi
