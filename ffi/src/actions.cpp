#include <lockwren/ffi/actions.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <lockwren/client/api/second_factor.hpp>
#include <lockwren/client/api/server_text.hpp>
#include <lockwren/client/log.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/log_targets.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/base/session_errors.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/pull/pull.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include <lockwren/sync/store/transaction.hpp>
#include <lockwren/sync/tables/folder_rows.hpp>
#include <lockwren/sync/tables/folder_status.hpp>
#include <lockwren/sync/tables/leases.hpp>
#include <lockwren/sync/tables/meta.hpp>
#include <lockwren/sync/tables/pins.hpp>

namespace lockwren::ffi {

namespace asio = boost::asio;
using sync::SyncError;
using sync::Uuid;
using Kind = FfiError::Kind;

namespace {

// Actions of this process holding each (holder, unit) lease. Taken inside
// the transactions that take and give back the lease, so a release and a new
// take of the same lease never cross.
struct LeaseHolders {
  std::mutex mutex;
  std::map<std::pair<std::string, Uuid>, std::uint32_t> count;
};
LeaseHolders& lease_holders() {
  static LeaseHolders holders;
  return holders;
}

struct StartRecord {
  std::optional<sync::FolderRow> unit;
  std::vector<sync::PinRow> pins;
  std::optional<Uuid> root_folder;  // none when missing or not a UUID
};
using Start = std::optional<StartRecord>;  // none: another holder has the lease

tl::expected<Start, SyncError> take_lease(sync::Store& store, const Uuid& unit, const std::string& holder) {
  auto& holders = lease_holders();
  std::lock_guard lock(holders.mutex);
  auto taken = sync::with_write_tx(store, [&](sync::Transaction& tx) -> tl::expected<Start, SyncError> {
    auto& db = tx.db();
    auto leased = sync::acquire_lease(db, unit, holder, tx.now_ms(), sync::kUnitLeaseMs);
    if (!leased) return tl::unexpected(leased.error());
    if (!*leased) return Start{};
    auto row = sync::get_folder(db, unit);
    if (!row) return tl::unexpected(row.error());
    auto pins = sync::load_pins(db);
    if (!pins) return tl::unexpected(pins.error());
    auto root = sync::get_meta(db, "root_folder");
    if (!root) return tl::unexpected(root.error());
    std::optional<Uuid> root_folder;
    if (*root) root_folder = client::wire::parse_hyphenated_uuid(**root);
    return Start(StartRecord{std::move(*row), std::move(*pins), root_folder});
  });
  if (taken && *taken) ++holders.count[{holder, unit}];
  return taken;
}

// Writes the changed pins back and, for the last action of this process on
// the unit, gives the lease back; both in one transaction.
tl::expected<void, SyncError> write_back(sync::Store& store, const Uuid& unit, const std::string& holder,
                                         const std::vector<sync::PinRow>& changed,
                                         const std::map<Uuid, sync::PinRow>& as_read) {
  auto& holders = lease_holders();
  std::lock_guard lock(holders.mutex);
  auto& count = holders.count[{holder, unit}];
  const bool last = count <= 1;
  auto written = sync::with_write_tx(store, [&](sync::Transaction& tx) -> tl::expected<void, SyncError> {
    if (auto saved = sync::save_pins(tx.db(), changed, as_read); !saved) return tl::unexpected(saved.error());
    if (last) {
      if (auto released = sync::release_lease(tx.db(), unit, holder); !released) {
        return tl::unexpected(released.error());
      }
    }
    return {};
  });
  // A failed write-back leaves the lease to run out; this action holds it no more.
  if (count > 0) --count;
  if (count == 0) holders.count.erase({holder, unit});
  return written;
}

}  // namespace

asio::awaitable<tl::expected<void, SyncError>> with_unlocked(std::shared_ptr<sync::Engine> engine, Uuid unit,
                                                             UnitAction action) {
  const std::string holder = engine->config.holder;
  auto take = [unit, holder](sync::Store& store) { return take_lease(store, unit, holder); };
  auto started = co_await sync::run_on_store(engine->runtime, engine->store, take);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  if (!*started) {
    client::log::debug(sync::kEngineTarget, "with_unlocked: een ander proces heeft de lease");
    co_return tl::unexpected(SyncError(SyncError::Busy{unit}));
  }
  StartRecord& start = **started;

  std::map<Uuid, sync::PinRow> as_read;
  for (const auto& pin : start.pins) as_read.emplace(pin.user_id, pin);

  client::ClientResult<void> outcome;
  std::vector<sync::PinRow> changed;
  {
    co_await engine->trust.mutex.lock();
    auto guard = engine->trust.mutex.adopt();
    auto& account = engine->trust.value.account;
    account.pins.clear();
    for (const auto& pin : start.pins) account.pins.emplace(pin.user_id, sync::pin_from_row(pin));
    if (start.unit && start.unit->known_seq != 0) {
      account.known_heads[unit] = client::tree::AnchorRepr{start.unit->known_seq, start.unit->known_hash};
    } else {
      account.known_heads.erase(unit);
    }

    auto keep = [engine, unit, holder]() -> asio::awaitable<tl::expected<void, SyncError>> {
      auto renew = [unit, holder](sync::Store& store) {
        return sync::with_write_tx(store, [&](sync::Transaction& tx) -> tl::expected<void, SyncError> {
          auto renewed = sync::acquire_lease(tx.db(), unit, holder, tx.now_ms(), sync::kUnitLeaseMs);
          if (!renewed) return tl::unexpected(renewed.error());
          if (!*renewed) return tl::unexpected(SyncError(SyncError::Busy{unit}));
          return {};
        });
      };
      co_return co_await sync::run_on_store(engine->runtime, engine->store, renew);
    };
    ActionContext context{*engine->api, account, {}, start.root_folder, keep};
    outcome = co_await action(context, unit);

    for (const auto& [user, pin] : account.pins) {
      auto row = sync::pin_row_from_pin(user, pin);
      if (sync::pin_row_differs(as_read, row)) changed.push_back(std::move(row));
    }
  }

  auto back = [unit, holder, changed, as_read](sync::Store& store) {
    return write_back(store, unit, holder, changed, as_read);
  };
  auto written = co_await sync::run_on_store(engine->runtime, engine->store, back);
  if (!outcome) {
    if (!written) co_return tl::unexpected(std::move(written.error()));
    co_return tl::unexpected(sync::sync_error_from_client(std::move(outcome.error()), unit));
  }
  if (!written) {
    // The action may have committed at the server already: its success stands.
    client::log::warn(sync::kEngineTarget, "pins na with_unlocked niet teruggeschreven",
                      {{"kind", sync::sync_error_kind(written.error())}});
  }

  if (!start.unit) {
    auto listed = co_await sync::refresh_folder_list(engine);
    if (!listed) {
      client::log::debug(sync::kEngineTarget, "mappenlijst na with_unlocked niet opgehaald",
                         {{"kind", sync::sync_error_kind(listed.error())}});
    }
  }
  auto pulled = co_await sync::pull_unit(engine, unit, sync::PullOptions{});
  if (!pulled) {
    client::log::debug(sync::kEngineTarget, "eenheid na with_unlocked niet opgehaald",
                       {{"kind", sync::sync_error_kind(pulled.error())}});
  } else if (!std::holds_alternative<sync::FolderStatus::Ok>(pulled->status.value)) {
    client::log::debug(sync::kEngineTarget, "eenheid na with_unlocked niet bijgewerkt",
                       {{"status", sync::folder_status_name(pulled->status)}});
  }
  co_return tl::expected<void, SyncError>{};
}

client::actions::ActionContext sharing_context(ActionContext& context, client::tree::NoticeSink& asker) {
  client::actions::ActionContext shared{context.api, context.account, context.folders, asker};
  shared.root_folder = context.root_folder;
  shared.before_commit = [&context]() -> asio::awaitable<client::ClientResult<void>> {
    auto kept = co_await context.keep_lease();
    if (!kept)
      co_return tl::unexpected(
          client::ClientError(client::ClientError::Refused{std::string(client::tree::kTooBusyText)}));
    co_return client::ClientResult<void>{};
  };
  return shared;
}

bool should_pull_after_failure(const client::ClientError& error) {
  if (error.get<client::ClientError::NotTrusted>() != nullptr) return false;
  if (const auto* refused = error.get<client::ClientError::Refused>()) {
    if (refused->text.starts_with("Verwijder eerst het opgeheven lid ")) return true;
    return !client::account::action_error_kind(refused->text).has_value();
  }
  return true;
}

asio::awaitable<FfiResult<void>> run_unit_action(std::shared_ptr<EngineFacade> facade, std::string folder_id,
                                                 UnitAction action) {
  auto unit = parse_unit_key(folder_id);
  if (!unit) co_return tl::unexpected(FfiError{Kind::not_found});
  auto slot = std::make_shared<std::optional<client::ClientError>>();
  auto wrapped = [action = std::move(action), slot](ActionContext& context,
                                                    Uuid id) -> asio::awaitable<client::ClientResult<void>> {
    auto done = co_await action(context, id);
    if (!done) *slot = done.error();
    co_return done;
  };
  auto ran = co_await with_unlocked(facade->engine(), *unit, wrapped);
  if (ran) co_return FfiResult<void>{};
  if (*slot) {
    client::ClientError error = std::move(**slot);
    if (should_pull_after_failure(error)) {
      auto pulled = co_await sync::pull_unit(facade->engine(), *unit, sync::PullOptions{});
      if (!pulled) client::log::debug(kFfiActionsTarget, "eenheid na een mislukte actie niet opgehaald");
    }
    co_return tl::unexpected(ffi_error_from_client(error, *facade, *unit));
  }
  co_return tl::unexpected(ffi_error_from_engine(ran.error(), *facade));
}

asio::awaitable<FfiResult<SignOutReport>> sign_out_device(std::shared_ptr<EngineFacade> facade, std::string writer_id,
                                                          std::function<UnitAction(Uuid writer)> revoke) {
  auto writer = parse_unit_key(writer_id);
  if (!writer) co_return tl::unexpected(FfiError{Kind::not_found});
  auto& engine = *facade->engine();
  if (*writer == engine.identity.writer_id) {
    const client::ClientError own = client::ClientError::Refused{"Dit apparaat meld je af door uit te loggen."};
    co_return tl::unexpected(ffi_error_from_client(own, *facade, std::nullopt));
  }
  auto folders = co_await engine.api->list_folders();
  if (!folders) {
    co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(folders.error()), *facade, {}));
  }
  auto revoked = co_await engine.api->revoke_device(*writer);
  if (!revoked) {
    auto error = client::client_error_from_api(revoked.error());
    const auto* api = error.get<client::ClientError::Api>();
    if (api == nullptr || api->kind != "not_found") {
      co_return tl::unexpected(ffi_error_from_client(error, *facade, {}));
    }
  }
  SignOutReport report;
  for (const auto& folder : *folders) {
    const std::string id = format_unit_key(folder.folder_id);
    auto done = co_await run_unit_action(facade, id, revoke(*writer));
    if (done) continue;
    if (done.error().kind == Kind::device_revoked) co_return tl::unexpected(std::move(done.error()));
    if (done.error().kind == Kind::needs_confirmation) {
      report.unconfirmed.push_back(id);
    } else {
      report.failed.push_back(id);
    }
  }
  co_return report;
}

asio::awaitable<FfiResult<std::vector<DeviceRecord>>> list_own_devices(std::shared_ptr<EngineFacade> facade) {
  auto devices = co_await facade->engine()->api->list_devices();
  if (!devices) {
    co_return tl::unexpected(ffi_error_from_client(client::client_error_from_api(devices.error()), *facade, {}));
  }
  std::vector<DeviceRecord> out;
  out.reserve(devices->size());
  for (const auto& device : *devices) {
    if (!device.created_at) {
      const client::ClientError undated = client::ClientError::Integrity{"De server noemt een apparaat zonder datum."};
      co_return tl::unexpected(ffi_error_from_client(undated, *facade, {}));
    }
    out.push_back(DeviceRecord{client::api::sanitize_server_text(device.name), format_unit_key(device.writer_id),
                               device.created_at->unix_millis(), device.current});
  }
  co_return out;
}

std::vector<std::uint8_t> second_factor_kinds(const std::vector<std::string>& names) {
  std::vector<std::uint8_t> kinds;
  for (auto kind : client::api::second_factor_kinds(names)) kinds.push_back(static_cast<std::uint8_t>(kind));
  return kinds;
}

}  // namespace lockwren::ffi
