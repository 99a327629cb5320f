#include <lockwren/provider/callbacks.hpp>

#include <filesystem>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <lockwren/client/log.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/core/utf8.hpp>
#include <lockwren/provider/identity.hpp>
#include <lockwren/provider/replacing_rename.hpp>
#include <lockwren/provider/win/paths.hpp>

#include "log_targets.hpp"

namespace lockwren::provider {

namespace {

using win::CallbackVerdict;

std::shared_ptr<const CallbackRules> rules_of(ProviderState& state) {
  return state.with_inner([](ProviderInner& inner) { return inner.callback_rules; });
}

// The components of a path as text; empty ones (a trailing separator) left out.
std::vector<std::string> parts_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

}  // namespace

CallbackVerdict verdict_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::TryLater: return CallbackVerdict::busy;
    case Refusal::MovingInBackground: return CallbackVerdict::failed;
    case Refusal::ContainsOwnShare:
    case Refusal::AskFirst:
    case Refusal::ReadOnly:
    case Refusal::MoveNotPossible:
    case Refusal::InvalidName: return CallbackVerdict::refused;
  }
  return CallbackVerdict::refused;
}

CallbackVerdict delete_verdict(ProviderState& state, std::span<const std::uint8_t> identity, const std::string& path) {
  auto rules = rules_of(state);
  if (!rules || !rules->handle_delete_request) return CallbackVerdict::failed;
  const auto refusal = rules->handle_delete_request(state, identity, path);
  if (!refusal) return CallbackVerdict::allow;
  client::log::info(kBridgeTarget, "verwijderen geweigerd", {{"reden", refusal_name(*refusal)}});
  return verdict_of(*refusal);
}

CallbackVerdict notify_delete(ProviderState& state, const win::DeleteNotice& notice) {
  const auto effect = identity_in_effect(state, notice.item.identity, notice.item.path);
  const auto verdict = delete_verdict(state, effect.identity, notice.item.path);
  if (verdict != CallbackVerdict::allow) put_back_identity_write(state, effect, notice.item.path);
  return verdict;
}

namespace {

CallbackVerdict rename_verdict(ProviderState& state, const win::RenameNotice& notice,
                               std::span<const std::uint8_t> identity) {
  if (!notice.target_in_scope) return delete_verdict(state, identity, notice.path);
  const std::filesystem::path target(notice.target_path);
  const std::string name = target.filename().string();
  const std::filesystem::path parent = target.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty() || parent == target || !core::is_utf8(name)) {
    return CallbackVerdict::refused;
  }
  const std::string long_parent = win::long_path_name(state.win().files(), parent.string());
  auto rules = rules_of(state);
  if (!rules || !rules->handle_rename) return CallbackVerdict::failed;
  const auto refusal = rules->handle_rename(state, identity, long_parent, name);
  if (!refusal) return CallbackVerdict::allow;
  client::log::info(kBridgeTarget, "hernoemen geweigerd", {{"reden", refusal_name(*refusal)}});
  return verdict_of(*refusal);
}

}  // namespace

CallbackVerdict notify_rename(ProviderState& state, const win::RenameNotice& notice) {
  if (!notice.source_in_scope) return CallbackVerdict::allow;
  // Whole: a replacement recorded between the look-up and the verdict would
  // retire the item the verdict lets move on.
  std::lock_guard replacing(state.replacement_lock);
  const auto effect = identity_in_effect(state, notice.identity, notice.path);
  if (notice.target_in_scope) settle_replaced_target(state, notice.target_path);
  const auto verdict = rename_verdict(state, notice, effect.identity);
  if (verdict != CallbackVerdict::allow) {
    put_back_identity_write(state, effect, notice.path);
  } else if (notice.target_in_scope) {
    put_back_identity_write(state, effect, notice.target_path);
  }
  return verdict;
}

void notify_delete_completion(ProviderState& state, const win::DeleteCompletion& notice) {
  if (!notice.refused) return;
  if (auto id = parse_identity(notice.identity)) note_refused_deletion(state, id->key);
  state.wake.notify();
}

void note_refused_deletion(ProviderState& state, const std::string& key) {
  std::weak_ptr<ProviderState> weak = state.weak_from_this();
  auto& clock = state.clock();
  const auto due = clock.now() + state.options().move_retry_delay;
  // The alarm is made under the lock so that its firing always finds it.
  state.with_inner([&](ProviderInner& inner) {
    inner.refused_deletions.insert(key);
    if (weak.expired() || !inner.callback_rules || !inner.callback_rules->restore_refused) return;
    const std::uint64_t id = inner.restore_alarms_made++;
    inner.restore_alarms.emplace(id, clock.call_at(due, [weak, id] {
      auto alive = weak.lock();
      if (!alive) return;
      LoopClock::Alarm fired = alive->with_inner([&](ProviderInner& in) {
        LoopClock::Alarm taken;
        if (auto found = in.restore_alarms.find(id); found != in.restore_alarms.end()) {
          taken = std::move(found->second);
          in.restore_alarms.erase(found);
        }
        return taken;
      });
      boost::asio::post(alive->runtime().blocking_pool(), [weak] {
        auto state = weak.lock();
        if (!state) return;
        auto rules = rules_of(*state);
        if (rules && rules->restore_refused) rules->restore_refused(*state);
      });
    }));
  });
}

std::optional<std::string> relative_to_root(const ProviderState& state, std::string_view path) {
  const std::filesystem::path full{std::string(path)};
  std::vector<std::string> candidate;
  if (full.is_absolute()) {
    const auto root_parts = parts_of(state.options().root_path);
    const auto path_parts = parts_of(full);
    if (path_parts.size() < root_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
      if (!win::same_path_key(root_parts[i], path_parts[i])) return std::nullopt;
    }
    candidate.assign(path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), path_parts.end());
  } else {
    candidate = parts_of(full);
  }
  std::string out;
  for (const auto& part : candidate) {
    if (part == ".." || part == "/") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace lockwren::provider
