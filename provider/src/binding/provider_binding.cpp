/*
 * Connects the provider's separate operations to one object that the folder connection can drive.
 * The factory builds a provider state for a connected folder, and the binding's constructor
 * installs hooks, steps and callback rules in it, so that modules which react to local, remote and
 * callback events reach each other through the state. After that nearly every method forwards to a
 * provider function with that shared state. The binding itself adds the loop's life: start_loop,
 * then request_stop, then wait_loop, with the handle guarded by one mutex. Status and the take
 * methods turn internal state into what a caller shows.
 */
#include <lockwren/provider/provider_binding.hpp>

#include <utility>

#include <lockwren/provider/callbacks.hpp>
#include <lockwren/provider/deletion_requests.hpp>
#include <lockwren/provider/deletion_revocation.hpp>
#include <lockwren/provider/first_sync.hpp>
#include <lockwren/provider/folder_status.hpp>
#include <lockwren/provider/full_compare.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/hydration.hpp>
#include <lockwren/provider/kept_local.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_modifications.hpp>
#include <lockwren/provider/local_renames.hpp>
#include <lockwren/provider/remote_apply.hpp>
#include <lockwren/provider/remote_items.hpp>
#include <lockwren/provider/shared_folder_discard.hpp>
#include <lockwren/provider/unit_moves.hpp>
#include <lockwren/provider/unknown_placeholders.hpp>

namespace lockwren::provider {

namespace {

// The remote side's rescue has queued the placeholder's content as a new
// item; its identity goes onto the placeholder with the op pending. The
// placeholder stays marked not in sync: the copy's stamp is not at hand, so
// an edit made since must not be taken as sent.
bool give_new_identity(ProviderState& state, const std::string& path, const std::string& old_key,
                       const std::string& new_key, const std::string& op) {
  // The record starts with nothing but the new key, so the identity write has a key to work with
  // even when the engine gives no view of the item.
  ffi::QueuedOp created{op, ffi::ItemRecord{}};
  created.item.key = new_key;
  if (auto item = state.engine().item_view(new_key); item && *item) created.item = **item;
  const win::InSyncMode mode{win::InSyncMode::Tag::not_in_sync};
  // Only an outright failure stops here, before the index is touched. The other outcomes of the
  // write go on to the index step.
  if (apply_new_identity(state, path, old_key, created, mode) == IdentityWrite::failed) return false;
  // The op is recorded on the entry filed under the new key, so this must come after the identity
  // write. Without an index or such an entry nothing is recorded, and the result is still true.
  state.with_inner([&](ProviderInner& inner) {
    if (!inner.index) return;
    auto found = inner.index->items.find(new_key);
    if (found != inner.index->items.end()) found->second.pending_op = op;
  });
  return true;
}

// Builds the callables through which other code reaches these functions without naming the state.
// Each captures the state's address, so the set belongs to this one state and must not be copied
// into another.
LocalSteps local_steps_of(ProviderState& state) {
  // The steps live in the state they are called for, so the raw pointer
  // never outlives it.
  ProviderState* s = &state;
  LocalSteps steps;
  steps.handle_local_change = [s](const std::string& path) { handle_local_change(*s, path, false); };
  steps.handle_folder_children = [s](const std::string& path) { handle_folder_children(*s, path); };
  steps.apply_pin_change = [s](const std::string& path, std::vector<std::string>& hydrate) {
    apply_pin_change(*s, path, hydrate);
  };
  steps.hydrate_kept_local = [s](std::vector<std::string> paths) { hydrate_kept_local(*s, std::move(paths)); };
  steps.apply_new_identity = [s](const std::string& path, const std::string& old_key, const std::string& new_key,
                                 const std::string& op) { return give_new_identity(*s, path, old_key, new_key, op); };
  return steps;
}

// Unlike the local steps, these hooks capture nothing and get the state as an argument, so the set
// is handed out as shared and const.
std::shared_ptr<const LocalHooks> local_hooks_of() {
  auto hooks = std::make_shared<LocalHooks>();
  hooks->adopt_local_file = [](ProviderState& state, const ffi::ItemRecord& remote, const std::string& path) {
    // The index parent, not the engine's: below a mount point they differ.
    auto parent = resolve_path_key(state, parent_path(path));
    // A parent that does not resolve to a key gives false, and no adoption is tried.
    return parent && adopt_local_file(state, remote, *parent, last_component(path), path);
  };
  // The rescue goes by the record's key; the path the hook is given plays no part.
  hooks->rescue = [](ProviderState& state, const std::string&, const ItemRecord& record) {
    rescue_item(state, record.key, std::nullopt);
  };
  hooks->unindexed_placeholder = handle_unindexed_placeholder;
  hooks->move_across_units = decide_unit_move;
  hooks->fetch_pinned = [](ProviderState& state, std::vector<std::string> paths) {
    hydrate_kept_local(state, std::move(paths));
  };
  return hooks;
}

// The rules that callbacks look up in the inner state. A rename goes through a lambda with the
// hook's own parameter types; the other two are plain functions stored as they are.
std::shared_ptr<const CallbackRules> callback_rules_of() {
  auto rules = std::make_shared<CallbackRules>();
  rules->handle_rename = [](ProviderState& state, std::span<const std::uint8_t> identity, const std::string& parent,
                            const std::string& name) { return handle_rename(state, identity, parent, name); };
  rules->handle_delete_request = handle_delete_request;
  rules->restore_refused = restore_held_deletions;
  return rules;
}

}  // namespace

// Must run before the loop or a callback uses the state: the steps and local hooks are assigned as
// plain members, outside with_inner. The rules are built first, so that only a pointer move
// happens inside with_inner.
void install_provider_hooks(ProviderState& state) {
  state.local_steps = local_steps_of(state);
  state.local_hooks = local_hooks_of();
  auto rules = callback_rules_of();
  state.with_inner([&](ProviderInner& inner) { inner.callback_rules = std::move(rules); });
}

// The state must not be null, because it is dereferenced at once. The hooks are in place before
// anyone can call start_loop on this object.
ProviderBinding::ProviderBinding(std::shared_ptr<ProviderState> state) : state_(std::move(state)) {
  install_provider_hooks(*state_);
}

// Passes on whatever handle is still held. If wait_loop ran before, that is only the moved-from
// remainder.
ProviderBinding::~ProviderBinding() {
  std::lock_guard lock(loop_lock_);
  release_provider_loop(loop_);
}

std::shared_ptr<ffi::EngineListener> ProviderBinding::listener() const { return provider_listener(state_); }

tl::expected<void, ProviderError> ProviderBinding::first_sync() { return provider::first_sync(*state_); }

void ProviderBinding::handle_local_changes(const LocalChange& change) {
  provider::handle_local_changes(*state_, change);
}

// The span selects the overload for many changes, so the burst arrives as one call and not as one
// call per change.
void ProviderBinding::handle_local_change_burst(const std::vector<LocalChange>& changes) {
  provider::handle_local_changes(*state_, std::span<const LocalChange>(changes));
}

tl::expected<void, ProviderError> ProviderBinding::reconcile_locked() { return provider::reconcile_locked(*state_); }

// The path is not used; the identity alone selects the file. The result is dropped, which leaves
// the sink as the caller's only way to learn how the fetch went.
void ProviderBinding::fetch_file(std::span<const std::uint8_t> identity, const std::string&, HydrationSink& sink) {
  (void)provider::fetch_file(*state_, identity, sink);
}

win::CallbackVerdict ProviderBinding::notify_delete(const win::DeleteNotice& notice) {
  return provider::notify_delete(*state_, notice);
}

void ProviderBinding::notify_delete_completion(const win::DeleteCompletion& notice) {
  provider::notify_delete_completion(*state_, notice);
}

win::CallbackVerdict ProviderBinding::notify_rename(const win::RenameNotice& notice) {
  return provider::notify_rename(*state_, notice);
}

void ProviderBinding::revoke_deletion(std::span<const std::uint8_t> identity, const std::string& path) {
  provider::revoke_deletion(*state_, identity, path);
}

void ProviderBinding::set_shared_folder_icon(std::optional<std::filesystem::path> icon) {
  state_->set_shared_icon(std::move(icon));
}

void ProviderBinding::set_path_callback(std::function<void(const std::vector<std::string>&)> callback) {
  state_->set_path_callback(std::move(callback));
}

void ProviderBinding::start_loop() {
  std::lock_guard lock(loop_lock_);
  // The flag stays set after wait_loop has taken the handle, so one binding starts at most one
  // loop and a later call does nothing.
  if (loop_started_) return;
  loop_started_ = true;
  loop_ = spawn_provider_loop(state_);
}

// Moves the handle out under the lock and waits without it. Waiting with the lock held would block
// request_stop and the destructor for up to the whole limit. A second call finds only the
// moved-from handle.
bool ProviderBinding::wait_loop(std::chrono::milliseconds limit) {
  LoopHandle loop;
  {
    std::lock_guard lock(loop_lock_);
    loop = std::move(loop_);
  }
  return stop_provider_loop(loop, limit);
}

// The flag is stored before the wake, so a loop that wakes up already sees it. This only asks for
// the stop; wait_loop does the waiting.
void ProviderBinding::request_stop() {
  state_->stopping.store(true);
  state_->wake.notify();
  std::lock_guard lock(loop_lock_);
  // The signal may be absent, for instance when start_loop has not filled the handle yet.
  if (loop_.stop) loop_.stop->notify();
}

void ProviderBinding::wake() { state_->wake.notify(); }

ProviderStatus ProviderBinding::status() {
  using Kind = ProviderStatus::Kind;
  const FolderNotice notice = folder_status_report(*state_);
  // A revoked device outranks the folder notice: even a pending count of 3 is then reported as
  // signed out, with the notice's text. Otherwise that notice would give busy with count 3.
  if (state_->with_inner([](ProviderInner& inner) { return inner.device_revoked; })) {
    return {Kind::signed_out, 0, notice.text};
  }
  switch (notice.kind) {
    case FolderNotice::Kind::none: return {Kind::ok, 0, {}};
    case FolderNotice::Kind::pending: return {Kind::busy, notice.count, {}};
    case FolderNotice::Kind::offline: return {Kind::offline, 0, {}};
    case FolderNotice::Kind::message: return {Kind::attention, 0, notice.text};
  }
  // Reached only if the kind holds a value outside the cases above.
  return {Kind::ok, 0, {}};
}

// Empties the list in the same step that reads it, so each code is handed out once and a second
// call gives only what came in since.
std::vector<std::uint8_t> ProviderBinding::take_notice_codes() {
  return state_->with_inner([](ProviderInner& inner) { return std::exchange(inner.notices, {}); });
}

std::vector<SharedFolderQuestion> ProviderBinding::take_shared_folder_questions() {
  std::vector<SharedFolderQuestion> out;
  for (auto& question : state_->take_discard_questions()) {
    out.push_back(SharedFolderQuestion{std::move(question.key), std::move(question.name), question.owned});
  }
  return out;
}

// Nothing means the discard was not refused; otherwise the caller gets the refusal's name as text.
std::optional<std::string> ProviderBinding::discard_shared_folder(const std::string& folder_id, bool confirmed) {
  auto refusal = provider::discard_shared_folder(*state_, folder_id, confirmed);
  if (!refusal) return std::nullopt;
  return std::string(refusal_name(*refusal));
}

// The factory keeps its own share of the engine and the clock but only a pointer to the runtime,
// so the runtime must outlive the factory and what it makes. Engine and clock are copied on each
// call, which lets the factory be called again; only the file system handle is moved on.
ReconciliationFactory provider_binding_factory(std::shared_ptr<ffi::EngineFacade> engine, client::Runtime& runtime,
                                               std::shared_ptr<LoopClock> clock) {
  return [engine = std::move(engine), runtime = &runtime, clock = std::move(clock)](
             std::shared_ptr<win::WinFs> fs, const ProviderConfig& config) -> std::shared_ptr<Reconciliation> {
    ProviderOptions options;
    options.runtime = runtime;
    options.root_path = config.root;
    options.temp_dir = config.temp_dir;
    // The time limit for callbacks doubles as the limit on waiting for a send.
    options.send_wait_limit = config.callback_time_limit;
    options.fetch_time_limit = config.fetch_time_limit;
    options.clock = clock;
    return std::make_shared<ProviderBinding>(new_provider_state(engine, std::move(fs), options));
  };
}

}  // namespace lockwren::provider
