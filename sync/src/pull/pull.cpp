#include <lockwren/sync/pull/pull.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/head.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/engine/engine_parts.hpp>
#include <lockwren/sync/engine/quiet_reporter.hpp>
#include <lockwren/sync/moves/lease_holds.hpp>
#include <lockwren/sync/pull/pull_write.hpp>
#include <lockwren/sync/pull/round_start.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/storage_error.hpp>

namespace lockwren::sync {

namespace {

namespace log = client::log;
using client::ClientError;

bool unnamed_confirmation(const FolderStatus& status) {
  const auto* c = std::get_if<FolderStatus::NeedsOwnerConfirmation>(&status.value);
  return c != nullptr && !c->unit_name;
}

bool is_temporary(std::string_view kind) {
  return kind == "too_many_attempts" || kind == "unavailable" || kind == "internal";
}

FolderStatus waiting(WaitKind kind) { return FolderStatus{FolderStatus::Waiting{kind}}; }

// Whether the writer published a head beyond what the server now serves. The
// fork text names a user where the chain layer only knows the user, so a head
// of that user's devices counts too; else every withheld chain reads as a fork.
boost::asio::awaitable<FolderStatus> split_check(Engine& engine, const Uuid& unit, const Uuid& writer) {
  const FolderStatus fork{FolderStatus::Blocked{BlockKind{BlockKind::Fork{unit, writer}}}};
  auto heads = co_await engine.api->get_heads(unit);
  if (!heads) co_return fork;
  auto folder = co_await engine.api->get_folder(unit);
  if (!folder) co_return fork;
  std::optional<std::uint64_t> greatest;
  for (const auto& entry : *heads) {
    if (entry.writer_id != writer && entry.user_id != writer) continue;
    auto head = core::decode_head(entry.signed_head);
    if (!head) continue;
    if (head->head.seq > folder->head.seq && (!greatest || head->head.seq > *greatest)) greatest = head->head.seq;
  }
  if (!greatest) co_return fork;
  co_return FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::ChainWithheld{unit, writer, *greatest}}}};
}

template <class T>
tl::expected<T, SyncError> aborted_or(tl::expected<T, SyncError> value) {
  return value;
}

using PullResult = tl::expected<PullReport, SyncError>;

// What every step of one pull round works on.
struct PullRound {
  Engine& engine;
  Uuid unit{};
  std::string holder;
  PullOptions options;
  // The round's hold of the lease; none when the caller holds the lease.
  std::shared_ptr<UnitLeaseHold> hold;
};

// The round's start, or the report of a round skipped or refused the lease.
boost::asio::awaitable<tl::expected<std::variant<PullReport, PullStart>, SyncError>> begin_round(const PullRound& pull,
                                                                                                 bool candidate) {
  using Begun = std::variant<PullReport, PullStart>;
  const PullGateFlags flags{candidate, pull.options.ignore_retry_time, pull.options.even_if_held};
  auto begin = [unit = pull.unit, holder = pull.holder, flags](Store& store) {
    return begin_pull(store, unit, holder, flags);
  };
  auto gate = co_await run_on_store(pull.engine.runtime, pull.engine.store, begin);
  if (!gate) co_return tl::unexpected(gate.error());
  if (std::holds_alternative<PullBusy>(*gate)) {
    log::debug(kPullTarget, "pull: een ander proces heeft de lease");
    co_return Begun(pull_report_for_status(pull.unit, waiting(WaitKind::busy)));
  }
  if (const auto* skip = std::get_if<PullSkip>(&*gate)) {
    log::debug(kPullTarget, "pull overgeslagen", {{"status", folder_status_name(skip->status)}});
    co_return Begun(pull_report_for_status(pull.unit, skip->status));
  }
  co_return Begun(std::move(std::get<PullStart>(*gate)));
}

// The trust state as the round starts: the stored pins and head, and no key
// change taken without asking.
void prime_account(client::tree::AccountContext& account, const Uuid& unit, const PullStart& start) {
  const FolderRow& row = start.unit;
  account.pins.clear();
  for (const PinRow& pin : start.pins) account.pins[pin.user_id] = pin_from_row(pin);
  if (row.known_seq != 0) {
    account.known_heads[unit] = client::KnownHead{row.known_seq, row.known_hash};
  } else {
    account.known_heads.erase(unit);
  }
  account.accept_key_changes = false;
}

// What a round's load changed of the trust state: the pins it worked with
// and the unit's known head.
void write_back_trust(client::tree::AccountContext& shared, const client::tree::AccountContext& loaded,
                      const Uuid& unit) {
  shared.pins = loaded.pins;
  if (auto head = loaded.known_heads.find(unit); head != loaded.known_heads.end()) {
    shared.known_heads[unit] = head->second;
  } else {
    shared.known_heads.erase(unit);
  }
  shared.accept_key_changes = false;
}

// Where the chain load starts: none loads the chain from its first link.
struct StartView {
  std::optional<client::tree::ChainAnchor> anchor;
  bool real_full = false;  // a restore found nothing to start from
};

// The kept view when it stands at the stored head, else a restore.
boost::asio::awaitable<tl::expected<StartView, SyncError>> start_view(const PullRound& pull, const PullStart& start,
                                                                      const client::tree::AccountContext& account) {
  const FolderRow& row = start.unit;
  StartView view;
  if (auto kept = take_unit_view(pull.engine, pull.unit); kept && kept->state.anchor_seq == row.known_seq &&
                                                          kept->state.anchor_hash == row.known_hash &&
                                                          start.link_hashes.complete) {
    view.anchor = client::tree::ChainAnchor{std::move(*kept), start.link_hashes.hashes};
  } else if (row.known_seq > 0) {
    auto restore = [unit = pull.unit, account_copy = std::make_shared<client::tree::AccountContext>(account)](
                       Store& store) { return restore_unit(store, unit, *account_copy); };
    auto restored = co_await run_on_store(pull.engine.runtime, pull.engine.store, restore);
    if (!restored) co_return tl::unexpected(restored.error());
    if (*restored) {
      view.anchor = client::tree::ChainAnchor{std::move((*restored)->view), std::move((*restored)->link_hashes)};
    } else {
      view.real_full = true;
    }
  }
  co_return view;
}

boost::asio::awaitable<tl::expected<void, SyncError>> release_round_lease(const PullRound& pull) {
  if (!pull.hold) co_return tl::expected<void, SyncError>{};
  co_return co_await give_back_hold(pull.engine, pull.hold);
}

// The round's write; a round that holds the lease gives its hold back in the
// same transaction, whether the write went ahead or was refused.
tl::expected<PullWriteOutcome, SyncError> write_round(Store& store, const PullWrite& write,
                                                      const std::shared_ptr<UnitLeaseHold>& hold) {
  if (!hold) return run_write_pull_result(store, write);
  return with_write_tx(store, [&](Transaction& tx) -> tl::expected<PullWriteOutcome, SyncError> {
    auto outcome = write_pull_result(tx, write);
    if (!outcome) return outcome;
    if (auto given = hold->give_back(tx.db()); !given) return tl::unexpected(given.error());
    return outcome;
  });
}

// A round that loaded only for the unit's name writes nothing: it answers
// the owner confirmation it waits on.
boost::asio::awaitable<PullResult> end_name_pass(const PullRound& pull, const PullStart& start,
                                                 client::AsyncMutex::Guard& trust) {
  trust.release();
  discard_unit_view(pull.engine, pull.unit);
  auto released = co_await release_round_lease(pull);
  if (!released) co_return PullResult(tl::unexpect, released.error());
  co_return pull_report_for_status(pull.unit, *start.owner_confirmation);
}

// The loaded chain in the round's one write, which re-checks what the load
// relied on; the trust state is held until it ends. A written view is kept
// for the next round.
boost::asio::awaitable<PullResult> write_loaded_chain(const PullRound& pull, const PullStart& start,
                                                      const client::tree::AccountContext& account,
                                                      client::tree::LoadedChain chain, bool real_full, bool incremental,
                                                      client::AsyncMutex::Guard& trust) {
  auto write = std::make_shared<PullWrite>();
  auto loaded_unit = std::make_shared<LoadedUnit>(loaded_unit_from_chain(std::move(chain)));
  write->unit = pull.unit;
  write->holder = pull.holder;
  write->loaded = loaded_unit.get();
  write->found_pins = account.pins;
  write->expected_known_seq = start.unit.known_seq;
  write->start_pins = start.pins;
  write->full_reload = real_full;
  write->keep_lease = true;  // the hold decides
  auto run = [write, loaded_unit, hold = pull.hold](Store& store) { return write_round(store, *write, hold); };
  auto outcome = co_await run_on_store(pull.engine.runtime, pull.engine.store, run);
  trust.release();
  if (!outcome) co_return PullResult(tl::unexpect, outcome.error());
  if (const auto* status = std::get_if<FolderStatus>(&*outcome)) co_return pull_report_for_status(pull.unit, *status);
  PullReport report = std::move(std::get<PullReport>(*outcome));
  log::info(kPullTarget, "eenheid bijgewerkt",
            {{"new_links", report.new_links},
             {"touched", report.touched.size()},
             {"corrupt", report.corrupt.size()},
             {"incremental", incremental},
             {"real_full", real_full}});
  put_unit_view(pull.engine, pull.unit, std::move(loaded_unit->view));
  co_return report;
}

// How a failed round records its status. A name pass records only an owner
// confirmation of the same user and key that now has the unit's name, and
// only over the unnamed one it started from.
PullEnd failed_pull_end(const PullStart& start, const FolderStatus& status) {
  PullEnd end;
  end.keep_lease = true;  // the round's hold gives the lease back
  if (start.owner_confirmation) {
    const auto* stored = std::get_if<FolderStatus::NeedsOwnerConfirmation>(&start.owner_confirmation->value);
    const auto* found = std::get_if<FolderStatus::NeedsOwnerConfirmation>(&status.value);
    end.record = found != nullptr && found->unit_name && stored->user_id == found->user_id &&
                 stored->fingerprint == found->fingerprint && unnamed_confirmation(*start.owner_confirmation);
    end.expected = *start.owner_confirmation;
  }
  return end;
}

// A failed load: its status is recorded while the lease is held; an error no
// status describes ends the round once the lease went.
boost::asio::awaitable<PullResult> record_failed_load(const PullRound& pull, const PullStart& start,
                                                      const ClientError& load_error) {
  const bool name_pass = start.owner_confirmation.has_value();
  auto mapped = status_for_load_error(load_error, pull.unit, pull.engine.identity.user_id, start.unit.known_seq);
  if (const auto* fork = std::get_if<ForkCheck>(&mapped)) {
    mapped = co_await split_check(pull.engine, pull.unit, fork->writer);
  }
  if (auto* error = std::get_if<SyncError>(&mapped)) {
    auto released = co_await release_round_lease(pull);
    if (!released) co_return PullResult(tl::unexpect, released.error());
    if (name_pass) co_return pull_report_for_status(pull.unit, *start.owner_confirmation);
    co_return PullResult(tl::unexpect, std::move(*error));
  }
  const FolderStatus status = std::get<FolderStatus>(mapped);
  const PullEnd end = failed_pull_end(start, status);
  auto finish = [unit = pull.unit, holder = pull.holder, status, end](Store& store) {
    return finish_failed_pull(store, unit, holder, std::variant<FolderStatus, SyncError>(status), end);
  };
  auto record = co_await run_on_store(pull.engine.runtime, pull.engine.store, finish);
  if (!record) co_return PullResult(tl::unexpect, record.error());
  auto released = co_await release_round_lease(pull);
  if (!released) co_return PullResult(tl::unexpect, released.error());
  if (record->lease_held) {
    log::warn(kPullTarget, "pull mislukt", {{"status", folder_status_name(status)}});
    co_return pull_report_for_status(pull.unit, record->status);
  }
  log::warn(kPullTarget, "pull mislukt na verlies van de lease; de toestand is niet geschreven",
            {{"status", folder_status_name(status)}});
  co_return pull_report_for_status(pull.unit, status);
}

}  // namespace

void discard_unit_view(Engine& engine, const Uuid& unit) {
  std::optional<client::tree::UnitView> dropped;
  {
    std::lock_guard lock(engine.units.mutex);
    ++engine.views_discarded;
    auto it = engine.units.value.find(unit);
    if (it == engine.units.value.end()) return;
    dropped = std::move(it->second);
    engine.units.value.erase(it);
  }
}

SyncError sync_error_from_api(const client::api::ApiError& error, const std::optional<Uuid>& unit) {
  // The local key store answers through the same interface; its failure is ours, not the server's.
  if (const auto* server = error.server(); server && server->kind == "keystore") return storage_error(server->message);
  return sync_error_from_client(client::client_error_from_api(error), unit);
}

std::variant<FolderStatus, SyncError, ForkCheck> status_for_load_error(const ClientError& error, const Uuid& unit,
                                                                       const Uuid& own_user, std::uint64_t known_seq) {
  using Answer = std::variant<FolderStatus, SyncError, ForkCheck>;
  const auto plain = [&] { return Answer(sync_error_from_client(error, unit)); };
  return std::visit(
      [&](const auto& e) -> Answer {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ClientError::Refused>) {
          if (e.text == client::kNoLongerMemberText) return waiting(WaitKind::unavailable);
          return plain();
        } else if constexpr (std::is_same_v<E, ClientError::NotTrusted>) {
          return FolderStatus{FolderStatus::NeedsOwnerConfirmation{e.user_id, e.fingerprint, e.name}};
        } else if constexpr (std::is_same_v<E, ClientError::KeyChanged>) {
          if (e.user_id == own_user) return FolderStatus{FolderStatus::OwnKeyChanged{}};
          return FolderStatus{FolderStatus::KeyChanged{e.user_id}};
        } else if constexpr (std::is_same_v<E, ClientError::Integrity>) {
          const std::string_view text = e.text;
          if (text.starts_with(client::tree::kRollbackPrefix)) {
            return FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Rollback{unit, known_seq}}}};
          }
          if (text.starts_with(client::tree::kForkPrefix)) {
            std::string_view word = text.substr(client::tree::kForkPrefix.size());
            word = word.substr(0, word.find(' '));
            return ForkCheck{client::wire::parse_hyphenated_uuid(word).value_or(Uuid{})};
          }
          return FolderStatus{FolderStatus::Blocked{BlockKind{BlockKind::Other{e.text}}}};
        } else if constexpr (std::is_same_v<E, ClientError::Transport>) {
          return waiting(WaitKind::offline);
        } else if constexpr (std::is_same_v<E, ClientError::Api>) {
          if (is_temporary(e.kind)) return waiting(WaitKind::offline);
          if (e.kind == "not_found" || e.kind == "forbidden") return waiting(WaitKind::unavailable);
          if (e.kind == "read_only") return waiting(WaitKind::read_only);
          if (e.kind == "quota_exceeded") return waiting(WaitKind::quota_full);
          if (e.kind == "rotation_required") return waiting(WaitKind::rotation_required);
          if (e.kind == "keystore") return Answer(storage_error(e.message));
          return plain();
        } else {
          return plain();
        }
      },
      error.value());
}

boost::asio::awaitable<tl::expected<PullReport, SyncError>> pull_unit(std::shared_ptr<Engine> engine, Uuid unit,
                                                                      PullOptions options) {
  // One round per unit in this engine: a push holds the round itself and
  // passes keep_lease, so an event's pull waits instead of taking and then
  // dropping the push's lease.
  client::AsyncMutex::Guard round;
  if (!options.keep_lease) {
    auto mutex = unit_round_mutex(*engine, unit);
    co_await mutex->lock();
    round = mutex->adopt();
  }
  const PullRound pull{*engine, unit, engine->config.holder, options,
                       options.keep_lease ? nullptr : std::make_shared<UnitLeaseHold>(engine->config.holder, unit)};
  const bool candidate = !options.keep_lease && !is_name_loaded(*engine, unit);

  auto begun = co_await begin_round(pull, candidate);
  if (!begun) co_return PullResult(tl::unexpect, begun.error());
  if (auto* skipped = std::get_if<PullReport>(&*begun)) co_return std::move(*skipped);
  auto start = std::make_shared<PullStart>(std::move(std::get<PullStart>(*begun)));
  const bool name_pass = start->owner_confirmation.has_value();
  if (name_pass) {
    mark_name_loaded(*engine, unit);
    log::info(kPullTarget, "wachtende map zonder naam: één keer laden voor de naam");
  }

  // The trust state is held only to read it and to write it back: the load,
  // with its requests and checks, works on a copy, so that no other unit's
  // round waits behind this one's network exchanges.
  client::tree::AccountContext account;
  {
    co_await engine->trust.mutex.lock();
    auto reading = engine->trust.mutex.adopt();
    account = engine->trust.value.account;
  }
  prime_account(account, unit, *start);
  auto view = co_await start_view(pull, *start, account);
  if (!view) co_return PullResult(tl::unexpect, view.error());
  const bool incremental = view->anchor.has_value();

  QuietReporter dialogue;
  auto loaded = co_await client::tree::load_chain(std::move(view->anchor), client::tree::DeferConfirmation{},
                                                  *engine->api, account, dialogue, unit, true,
                                                  &engine->runtime.blocking_pool());
  if (dialogue.count != 0)
    log::debug(kPullTarget, "meldingen van de boomlaag onderdrukt", {{"messages", dialogue.count}});

  // Held from writing the load's trust state back until the round's write has ended.
  co_await engine->trust.mutex.lock();
  auto trust = engine->trust.mutex.adopt();
  write_back_trust(engine->trust.value.account, account, unit);

  if (loaded && name_pass) co_return co_await end_name_pass(pull, *start, trust);
  if (loaded) {
    co_return co_await write_loaded_chain(pull, *start, account, std::move(*loaded), view->real_full, incremental,
                                          trust);
  }
  trust.release();
  discard_unit_view(*engine, unit);
  co_return co_await record_failed_load(pull, *start, loaded.error());
}

boost::asio::awaitable<tl::expected<std::vector<FolderListEntry>, SyncError>> refresh_folder_list(
    std::shared_ptr<Engine> engine) {
  using Result = tl::expected<std::vector<FolderListEntry>, SyncError>;
  std::optional<std::vector<client::wire::FolderSummary>> list;
  auto fetched = co_await engine->api->list_folders();
  if (fetched) {
    list = std::move(*fetched);
  } else if (fetched.error().transport()) {
    log::debug(kEngineTarget, "mappenlijst niet opgehaald: offline");
  } else if (is_temporary(fetched.error().server_kind())) {
    log::debug(kEngineTarget, "mappenlijst niet opgehaald: tijdelijke serverfout");
  } else {
    co_return Result(tl::unexpect, sync_error_from_api(fetched.error(), std::nullopt));
  }
  const Uuid user = engine->identity.user_id;
  OwnerEmails emails;
  {
    std::lock_guard lock(engine->folder_list.mutex);
    if (list) {
      OwnerEmails fresh;
      for (const auto& entry : *list) {
        if (entry.owner_id != user && entry.owner_email) fresh[entry.folder_id] = *entry.owner_email;
      }
      engine->folder_list.value = std::move(fresh);
    }
    emails = engine->folder_list.value;
  }
  auto merge = [list = std::make_shared<decltype(list)>(std::move(list)), user, emails](Store& store) {
    return merge_folder_list(store, *list, user, emails);
  };
  co_return co_await run_on_store(engine->runtime, engine->store, merge);
}

boost::asio::awaitable<std::vector<tl::expected<PullReport, SyncError>>> pull_with_folder_list(
    std::shared_ptr<Engine> engine) {
  std::vector<tl::expected<PullReport, SyncError>> results;
  auto listed = co_await refresh_folder_list(engine);
  if (!listed) {
    results.emplace_back(tl::unexpect, listed.error());
    co_return results;
  }
  for (const FolderListEntry& entry : *listed) {
    results.push_back(co_await pull_unit(engine, entry.folder_id, PullOptions{}));
  }
  co_return results;
}

}  // namespace lockwren::sync
