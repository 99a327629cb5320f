/*
 * Settles whether this device may write in a unit and turns the answer into the batch's next step.
 * check_writer_standing drives it: writer_standing classifies the device from the loaded view
 * alone, standing_step maps the classes that need no further work, and an unregistered device goes
 * through register_own_writer, whose result registration_step translates. Store errors travel as
 * SyncError, whereas a refused or failed commit stays a ClientError until it has become a step.
 * The keys mutex is held across the whole commit.
 */
#include "push/writer_standing.hpp"

#include <lockwren/client/log.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/writer_checks.hpp>
#include <lockwren/core/writer_cert.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/account_binding.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/engine/engine_account.hpp>
#include <lockwren/sync/engine/quiet_reporter.hpp>
#include <lockwren/sync/reads/facade_reads.hpp>
#include <lockwren/sync/store/run_on_store.hpp>
#include "push/push_failures.hpp"
#include "push/push_report.hpp"

namespace lockwren::sync {
namespace {

namespace log = client::log;
namespace tree = client::tree;

// The chain layer's view of the account for one registration, from the keys
// under the lock and the pins as the store holds them now.
tree::AccountContext registration_account(const EngineKeys& keys, const std::vector<PinRow>& pins) {
  tree::AccountContext account = account_of_keys(keys);
  // The pins that came with the keys are dropped, not merged, so a pin the store no longer has
  // cannot linger in the account.
  account.pins.clear();
  for (const PinRow& row : pins) account.pins[row.user_id] = pin_from_row(row);
  return account;
}

// Passed to commit_membership_change as the edit to make. It works from the view it is handed, so
// the certificate is checked against that state of the chain; an error from the check ends the
// edit.
client::ClientResult<tree::MembershipEdit> own_writer_edit(const tree::UnitView& view,
                                                           const tree::AccountContext& account) {
  auto cert = client::check_own_writer(view, account);
  if (!cert) return tl::unexpected(std::move(cert.error()));
  return tree::MembershipEdit{std::nullopt, core::RegisterWriter{std::move(*cert)}};
}

}  // namespace

std::string revoked_device_text() {
  return revoked_in_unit_message(
      "Alleen een nieuw apparaat kan daar weer schrijven: voer `lockwren logout --forget-device` uit en log daarna "
      "opnieuw in.");
}

// The first match wins. A viewer whose writer is also revoked reads viewer, so its ops wait
// instead of failing. Writers are looked up by user and writer id together, so another device of
// the same user does not count as this one.
WriterStanding writer_standing(const client::tree::UnitView& view, const Uuid& user_id, const Uuid& writer_id) {
  if (view.folder_info.rotation_required) return WriterStanding::rotation_required;
  const auto member = view.state.members.find(user_id);
  if (member == view.state.members.end()) return WriterStanding::not_member;
  if (member->second == core::Role::Viewer) return WriterStanding::viewer;
  const core::WriterKey key{user_id, writer_id};
  if (view.state.revoked_writers.contains(key)) return WriterStanding::revoked;
  if (view.state.writers.contains(key)) return WriterStanding::registered;
  return WriterStanding::unregistered;
}

// An empty result means one thing only: the device has to register first.
std::optional<StandingStep> standing_step(WriterStanding standing) {
  switch (standing) {
    case WriterStanding::rotation_required:
      log::info(kPushTarget, kRotationFirstLog);
      return StandingStep{StandingStep::Postpone{WaitKind::rotation_required}};
    case WriterStanding::not_member: return StandingStep{StandingStep::Postpone{WaitKind::unavailable}};
    case WriterStanding::viewer: return StandingStep{StandingStep::Postpone{WaitKind::read_only}};
    case WriterStanding::revoked:
      log::warn(kPushTarget, kRevokedLog);
      return StandingStep{StandingStep::FailAll{revoked_device_text()}};
    case WriterStanding::registered: return StandingStep{StandingStep::GoOn{}};
    case WriterStanding::unregistered: break;
  }
  return std::nullopt;
}

// Error kinds that ask for a wait are sorted out first; what remains fails the ops, with one
// exception below.
StandingStep registration_step(const client::ClientResult<void>& registered) {
  if (registered) {
    log::info(kPushTarget, kRegisteredLog);
    return StandingStep{StandingStep::Registered{}};
  }
  const client::ClientError& error = registered.error();
  if (auto kind = push_failure_kind(error)) return StandingStep{StandingStep::Postpone{*kind}};
  // Others kept committing to the chain: nothing is wrong with the ops.
  if (const auto* refused = error.get<client::ClientError::Refused>();
      refused != nullptr && refused->text == client::tree::kTooBusyText) {
    return StandingStep{StandingStep::Postpone{WaitKind::busy}};
  }
  std::string message = client_error_to_sync(error);
  // Logged before the message is moved into the step; the other way round the log would lose its
  // text.
  log::warn(kPushTarget, kRegistrationRefusedLog, {{"error", message}});
  return StandingStep{StandingStep::FailAll{std::move(message)}};
}

// The outer result carries a failed store read, the inner one the outcome of the commit, so that
// the caller can turn only the latter into a step.
boost::asio::awaitable<tl::expected<client::ClientResult<void>, SyncError>> register_own_writer(
    Engine& engine, client::tree::UnitView& view) {
  using Result = tl::expected<client::ClientResult<void>, SyncError>;
  // The pins are read before the mutex is taken, so the keys are not locked during the store job.
  auto read = [](Store& store) { return read_pins(store); };
  auto pins = co_await run_on_store(engine.runtime, engine.store, read);
  if (!pins) co_return Result(tl::unexpect, std::move(pins.error()));

  co_await engine.keys.mutex.lock();
  // The guard releases the mutex on each way out, including the early return on a failed commit.
  // The keys reference below may be used only while it lives.
  auto guard = engine.keys.mutex.adopt();
  EngineKeys& keys = engine.keys.value;
  tree::AccountContext account = registration_account(keys, *pins);
  QuietReporter reporter;
  const tree::MembershipEditFn edit = own_writer_edit;
  auto head = co_await tree::commit_membership_change(*engine.api, view, account, reporter, edit);
  if (!head) co_return Result(client::ClientResult<void>(tl::unexpect, std::move(head.error())));
  // The commit worked on a copy of the account, so the head it learned must be carried back into
  // the shared keys. Only this unit's entry is written, and a failed commit has already returned,
  // leaving the remembered head alone.
  if (auto known = account.known_heads.find(view.folder_id); known != account.known_heads.end()) {
    keys.secrets.known_heads[view.folder_id] = known->second;
  }
  co_return Result(client::ClientResult<void>{});
}

boost::asio::awaitable<tl::expected<StandingStep, SyncError>> check_writer_standing(Engine& engine,
                                                                                    client::tree::UnitView& view) {
  using Result = tl::expected<StandingStep, SyncError>;
  const WriterStanding standing = writer_standing(view, engine.identity.user_id, engine.identity.writer_id);
  if (auto step = standing_step(standing)) co_return std::move(*step);
  auto registered = co_await register_own_writer(engine, view);
  if (!registered) co_return Result(tl::unexpect, std::move(registered.error()));
  // A successful registration yields Registered, not GoOn, so the caller must not plan the batch
  // on this pass.
  co_return registration_step(*registered);
}

}  // namespace lockwren::sync
