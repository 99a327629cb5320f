/*
 * Keeps what the provider's steps share: the item index, retry sets, notices and questions behind
 * with_inner, and separately locked push counters and a path callback. Work that cannot be done
 * now is put in a set for a later round, and some of those additions also notify wake, as the
 * engine listener does on events. Removing and moving local items goes through wrappers that keep
 * the key on record as an own action while the disk call runs. Sorting an error decides whether a
 * failed path is retried, waits, or ends as a notice.
 */
#include <lockwren/provider/provider_state.hpp>

#include <unistd.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/ffi/listeners.hpp>
#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/sync/tables/op_state.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "lib/run_on_runtime.hpp"

namespace lockwren::provider {

using Kind = FfiError::Kind;

std::string_view refusal_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::ContainsOwnShare: return "ContainsOwnShare";
    case Refusal::AskFirst: return "AskFirst";
    case Refusal::ReadOnly: return "ReadOnly";
    case Refusal::MoveNotPossible: return "MoveNotPossible";
    case Refusal::InvalidName: return "InvalidName";
    case Refusal::TryLater: return "TryLater";
    case Refusal::MovingInBackground: return "MovingInBackground";
  }
  // Reached only by a value outside the enumerators; it reads as the mildest answer.
  return "TryLater";
}

// The free-memory callback holds a bare this and no share of ownership, so it must not run once
// the object is gone.
ProviderState::ProviderState(std::shared_ptr<ffi::EngineFacade> engine, std::shared_ptr<win::WinFs> win,
                             ProviderOptions options)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      win_(std::move(win)),
      released_(platform::cf::on_return_free_memory([this] { release_memory(); })) {}

void ProviderState::release_memory() {
  // Declared outside the lock's scope: the listing is moved in here and its memory is freed after
  // state_ has been released.
  std::optional<ProviderInner::ChildListing> dropped;
  // Never waits: a holder of the state lock is using it.
  if (std::unique_lock lock(state_, std::try_to_lock); lock) {
    auto& listing = inner_.child_listing;
    if (listing && listing->stale(std::chrono::steady_clock::now())) dropped = std::exchange(listing, std::nullopt);
  }
}

std::shared_ptr<ProviderState> new_provider_state(std::shared_ptr<ffi::EngineFacade> engine,
                                                  std::shared_ptr<win::WinFs> win, ProviderOptions options) {
  // Done before options is moved into the state. Without a clock the runtime is dereferenced, so a
  // caller that leaves the clock out must supply a runtime.
  if (!options.clock) options.clock = steady_loop_clock(options.runtime->io_context());
  return std::make_shared<ProviderState>(std::move(engine), std::move(win), std::move(options));
}

// Only makes up a name; no file is created and the caller removes what it writes there. The
// process id keeps two processes apart, the counter two calls: process 812 with the counter at 2
// gives provider-812-2.tmp.
std::filesystem::path ProviderState::next_temp_path() {
  const std::uint64_t n = temp_counter_.fetch_add(1);
  return options_.temp_dir / ("provider-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
}

void ProviderState::set_path_callback(PathCallback callback) {
  // Destroyed after the lock is released, since destroying a callback can run the destructors of
  // whatever it captured.
  PathCallback old;
  {
    std::lock_guard lock(path_callback_lock_);
    old = std::exchange(path_callback_, std::move(callback));
  }
}

// Hands out a copy, so the caller can invoke it without holding the lock.
PathCallback ProviderState::path_callback() {
  std::lock_guard lock(path_callback_lock_);
  return path_callback_;
}

void ProviderState::set_shared_icon(std::optional<std::filesystem::path> icon) {
  with_inner([&](ProviderInner& inner) { inner.shared_icon = std::move(icon); });
}

std::vector<DiscardQuestion> ProviderState::take_discard_questions() {
  return with_inner([](ProviderInner& inner) {
    auto taken = std::exchange(inner.discard_questions, {});
    // Moved to the asked set in the same with_inner call, so ask_discard_question finds the key in
    // one place or the other and does not queue it twice in between.
    for (const auto& question : taken) inner.asked_questions[question.key] = question.owned;
    return taken;
  });
}

// A key is asked about once: it is skipped when already handed out or still queued. The first name
// and owned flag stay, later ones are dropped.
void ProviderState::ask_discard_question(const std::string& key, const std::string& name, bool owned) {
  with_inner([&](ProviderInner& inner) {
    if (inner.asked_questions.count(key) != 0) return;
    const bool queued = std::any_of(inner.discard_questions.begin(), inner.discard_questions.end(),
                                    [&](const DiscardQuestion& q) { return q.key == key; });
    if (!queued) inner.discard_questions.push_back(DiscardQuestion{key, name, owned});
  });
}

// A code already in the list is not added again, so the list keeps the order of first occurrence.
void ProviderState::add_notice(std::uint8_t code) {
  with_inner([&](ProviderInner& inner) {
    if (std::find(inner.notices.begin(), inner.notices.end(), code) == inner.notices.end()) {
      inner.notices.push_back(code);
    }
  });
}

void ProviderState::note_engine_error(const FfiError& error) {
  if (error.kind != Kind::device_revoked) return;
  with_inner([](ProviderInner& inner) { inner.device_revoked = true; });
}

void ProviderState::add_retry_key(const std::string& key) {
  with_inner([&](ProviderInner& inner) { inner.retry_keys.insert(key); });
}

void ProviderState::add_unit_to_send(const std::string& unit) {
  // Inserted before the notify, so whoever wakes finds the unit.
  with_inner([&](ProviderInner& inner) { inner.units_to_send.insert(unit); });
  wake.notify();
}

void ProviderState::add_waiting_path(const std::string& path) {
  with_inner([&](ProviderInner& inner) { inner.waiting_paths.insert(path); });
}

// Counts instead of flagging, because pushes of one unit can overlap: after two starts and one end
// the unit still counts as running.
void ProviderState::push_started(const std::string& unit) {
  std::lock_guard lock(pushes_lock_);
  ++pushes_running_[unit];
}

void ProviderState::push_ended(const std::string& unit) {
  {
    std::lock_guard lock(pushes_lock_);
    auto at = pushes_running_.find(unit);
    // The entry must go at zero, since wait_for_push_of tests for its presence and not for its
    // number.
    if (at != pushes_running_.end() && --at->second <= 0) pushes_running_.erase(at);
  }
  push_ended_.notify_all();
}

// Returns both when the push has ended and when the limit has passed, without telling which. With
// no push of the unit running it returns at once.
void ProviderState::wait_for_push_of(const std::string& unit, std::chrono::milliseconds limit) {
  std::unique_lock lock(pushes_lock_);
  push_ended_.wait_for(lock, limit, [&] { return pushes_running_.count(unit) == 0; });
}

// A path refused for syncing is parked with a notice and wakes nobody, as trying again at once
// would meet the same refusal.
void ProviderState::add_retry_path(const std::string& path) {
  if (win_->is_in_sync_refused(path)) {
    add_waiting_path(path);
    add_notice(13);
    return;
  }
  with_inner([&](ProviderInner& inner) { inner.retry_paths.insert(path); });
  wake.notify();
}

// Sorts by what can help: errors such as quota_full park the path, read_only, invalid_name and
// too_large leave only a notice, and the rest, busy for instance, is retried.
void ProviderState::note_path_failure(const FfiError& error, const std::string& path) {
  note_engine_error(error);
  switch (error.kind) {
    case Kind::not_logged_in:
    case Kind::device_revoked:
    case Kind::needs_confirmation:
    case Kind::blocked:
    case Kind::quota_full:
    case Kind::step_up_required:
    case Kind::wrong_kek: add_waiting_path(path); return;
    case Kind::read_only: add_notice(0); return;
    case Kind::invalid_name: add_notice(9); return;
    case Kind::too_large: add_notice(11); return;
    default: add_retry_path(path); return;
  }
}

// Looks at the deferred deletions first, then at the engine's open operations. If the engine
// cannot list them the answer is false.
bool ProviderState::is_deletion_pending(const std::string& key) {
  const bool deferred = with_inner([&](ProviderInner& inner) {
    return std::any_of(inner.deferred_deletions.begin(), inner.deferred_deletions.end(),
                       [&](const DeferredDeletion& entry) { return entry.key == key; });
  });
  if (deferred) return true;
  auto ops = engine_->list_upload_progress(std::nullopt);
  if (!ops) return false;
  return std::any_of(ops->begin(), ops->end(), [&](const ffi::UploadProgressEntry& op) {
    // A deletion the server turned down (conflict, failed) is not on its way.
    return op.item_key == key && static_cast<sync::OpKind>(op.kind) == sync::OpKind::Delete &&
           sync::is_pending(static_cast<sync::OpState>(op.state));
  });
}

win::ProviderResult<win::RemoveOutcome> ProviderState::delete_local(const std::string& key, const std::string& path,
                                                                    std::span<const std::uint8_t> over) {
  with_inner([&](ProviderInner& inner) { inner.own_deletions.insert(key); });
  // Run outside with_inner, so the state stays usable during the disk call; the key is taken off
  // again whatever the outcome.
  auto outcome = win_->remove_item(path, over);
  with_inner([&](ProviderInner& inner) { inner.own_deletions.erase(key); });
  return outcome;
}

win::ProviderResult<void> ProviderState::move_local(const std::string& key, const std::string& from,
                                                    const std::string& to) {
  with_inner([&](ProviderInner& inner) { inner.own_moves[key] = to; });
  auto outcome = win_->move_item(from, to);
  with_inner([&](ProviderInner& inner) {
    inner.own_moves.erase(key);
    if (!outcome) return;
    // An identity write waiting for the file goes with it: left behind, a
    // look at the old path (the same file, when only the case changed)
    // would write it over what the file took here since.
    auto queued = inner.queued_identity_writes.extract(from);
    if (queued.empty()) return;
    queued.key() = to;
    // Inserting a node does not replace an entry with the same key, so one already waiting at the
    // new path is erased first.
    inner.queued_identity_writes.erase(to);
    inner.queued_identity_writes.insert(std::move(queued));
  });
  return outcome;
}

// Answers true or false only when the engine settles it. A busy engine gets a second route: a unit
// blocked with needs_owner_confirmation is ours unless another account owns it. All other doubt
// becomes TryLater.
tl::expected<bool, Refusal> ProviderState::unit_is_owned(const std::string& unit) {
  auto owned = engine_->unit_is_owned(unit);
  if (owned) return *owned;
  switch (owned.error().kind) {
    case Kind::not_found: return false;
    case Kind::device_revoked: note_engine_error(owned.error()); return tl::unexpected(Refusal::TryLater);
    case Kind::busy: break;
    default: return tl::unexpected(Refusal::TryLater);
  }
  auto row = engine_->get_folder_row(unit);
  if (!row || row->kind != ffi::UnitStatus::Kind::blocked || row->reason != "needs_owner_confirmation") {
    return tl::unexpected(Refusal::TryLater);
  }
  auto other = owned_by_other_account(*this, unit);
  if (!other) {
    note_engine_error(other.error());
    return tl::unexpected(Refusal::TryLater);
  }
  return !*other;
}

namespace {

// Holds the state weakly, because the state itself owns the engine and a strong pointer could
// close a cycle. Event contents are ignored; an event only wakes the loop.
class ProviderListener final : public ffi::EngineListener {
 public:
  explicit ProviderListener(std::weak_ptr<ProviderState> state) : state_(std::move(state)) {}
  tl::expected<void, FfiError> event(std::string_view, const std::optional<std::string>&) override {
    poke();
    return {};
  }
  tl::expected<void, FfiError> status_changed() override {
    poke();
    return {};
  }

 private:
  void poke() {
    if (auto state = state_.lock()) state->wake.notify();
  }
  std::weak_ptr<ProviderState> state_;
};

}  // namespace

// Takes inner directly, so call it from within with_inner. `left` must be the record from before
// the move: its old parent and name are the ones that came free.
void retry_numbered_children(ProviderInner& inner, const ItemRecord& left) {
  if (!inner.index || !left.parent) return;
  for (auto& key : inner.index->numbered_children(*left.parent, left.name)) inner.retry_keys.insert(std::move(key));
}

std::shared_ptr<ffi::EngineListener> provider_listener(const std::shared_ptr<ProviderState>& state) {
  return std::make_shared<ProviderListener>(state);
}

}  // namespace lockwren::provider
