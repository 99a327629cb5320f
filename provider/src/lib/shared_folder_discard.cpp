/*
 * Carries out the user's answer to the question whether a shared folder may be discarded. The
 * stored question is consumed, ownership is asked again and compared, an owner's sharing is
 * stopped, and then the deletion of the tree is queued with the engine. Only after that does the
 * disk follow, children before their parent, with an index record forgotten once its item is gone.
 */
#include <lockwren/provider/shared_folder_discard.hpp>

#include <vector>

#include <lockwren/ffi/engine_facade.hpp>
#include <lockwren/provider/holds.hpp>
#include <lockwren/provider/local_changes.hpp>
#include <lockwren/provider/local_renames.hpp>

namespace lockwren::provider {

namespace {

using Kind = FfiError::Kind;

}  // namespace

// No refusal also comes back when the user declined, or when the item is unknown, trashed or no
// longer a mount; the question is used up in those cases too.
std::optional<Refusal> discard_shared_folder(ProviderState& state, const std::string& key, bool agreed) {
  const auto asked = state.with_inner([&](ProviderInner& inner) -> std::optional<bool> {
    auto found = inner.asked_questions.find(key);
    if (found == inner.asked_questions.end()) return std::nullopt;
    const bool owned = found->second;
    inner.asked_questions.erase(found);
    return owned;
  });
  if (!agreed) return std::nullopt;

  auto viewed = state.engine().item_view(key);
  if (!viewed) {
    state.note_engine_error(viewed.error());
    state.add_notice(6);
    return Refusal::TryLater;
  }
  if (!*viewed || !(*viewed)->mount || (*viewed)->trashed) return std::nullopt;
  const ffi::ItemRecord info = std::move(**viewed);
  const std::string unit = *info.mount;

  auto owned = state.unit_is_owned(unit);
  if (!owned) {
    state.add_notice(6);
    return owned.error();
  }
  // Asked as a member (false) but owner by now (true), the user agreed to something else, so the
  // question is put again; without a stored question nothing is compared.
  if (asked && *asked != *owned) {
    state.ask_discard_question(key, info.name, *owned);
    return Refusal::AskFirst;
  }

  if (*owned) {
    auto stopped = state.engine().stop_sharing_folder(unit);
    if (!stopped) {
      state.note_engine_error(stopped.error());
      state.add_notice(4);
      return Refusal::TryLater;
    }
  }
  const auto record = indexed_record(state, key);
  // The engine's version is the fallback: with 7 there and a found base of 5, the deletion is
  // queued on 5.
  std::uint64_t base = info.version;
  if (record) {
    if (auto found = base_version(state, *record, info); found.found) base = found.version;
  }
  // An engine that no longer knows the item counts as success, so the local copy is still removed.
  if (auto queued = state.engine().queue_delete_tree(key, base); !queued && queued.error().kind != Kind::not_found) {
    state.note_engine_error(queued.error());
    state.add_notice(*owned ? 5 : 6);
    return Refusal::TryLater;
  }
  state.add_unit_to_send(unit_of_key(key));
  hold_in_abandoned_units(state, {unit});
  remove_discarded_item(state, key);
  state.add_notice(*owned ? 3 : 1);
  return std::nullopt;
}

void remove_discarded_item(ProviderState& state, const std::string& key) {
  struct Place {
    bool indexed = false;
    std::optional<std::string> path;
    std::vector<std::string> children;
  };
  const auto place = state.with_inner([&](ProviderInner& inner) {
    inner.refused_deletions.erase(key);
    Place out;
    if (!inner.index) return out;
    out.indexed = true;
    out.path = inner.index->path_of_key(key);
    out.children = inner.index->children_of(key);
    return out;
  });
  if (!place.indexed) return;
  for (const auto& child : place.children) remove_discarded_item(state, child);
  if (!place.path) return;
  auto removed = state.delete_local(key, *place.path);
  // Missing on disk counts as gone; an item that could not be removed keeps its record.
  const bool gone = removed ? *removed == win::RemoveOutcome::removed
                            : removed.error().kind == ProviderErrorKind::missing;
  if (gone) forget_subtree(state, key);
}

}  // namespace lockwren::provider
