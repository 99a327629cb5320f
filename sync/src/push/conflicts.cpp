/*
 * Decides the outcome of every operation in a push batch against the current view of the unit.
 * Deletions of live items are settled first, because they determine which names come free and
 * which folders can still receive something. The other operations follow one by one, normally with
 * a folder's creation or restoration ahead of what goes into it. Each decision fills a slot by
 * batch position and leaves names, claims and remaps in the shared context for the ones after it.
 * A later deletion can still turn earlier slots into drops, so the results are gathered only at
 * the end.
 */
#include "push/conflicts.hpp"

#include <algorithm>
#include <utility>

#include <lockwren/sync/base/item_names.hpp>
#include <lockwren/sync/push/placement.hpp>
#include "push/landing.hpp"

namespace lockwren::sync {
namespace {

using client::tree::NodeRecord;

Resolution remote_wins(RemoteWinsTexts texts) {
  return Resolution{
      Resolution::RemoteWins{std::move(texts.reason), std::move(texts.old_name), std::move(texts.new_name)}};
}

template <class Kind>
bool holds(const std::optional<Resolution>& resolution) {
  // An empty slot holds no kind at all, so an undecided deletion never counts as going ahead.
  return resolution && std::holds_alternative<Kind>(resolution->value);
}

bool changed_since_base(const OutboxOp& op, const NodeRecord& node) {
  // Without a base version there is nothing to show that the item is unchanged, so it counts as
  // changed.
  return !op.base_version || *op.base_version != node.version;
}

// Good for one run: collecting the resolutions empties the slots. The view, the remap map and a
// batch already in order are held by reference and must outlive the object.
class Pass {
 public:
  Pass(const client::tree::UnitView& unit, const std::vector<OutboxOp>& batch, RemapMap& remaps, std::string first,
       std::string second, std::optional<OwnIdentity> own)
      : own_sorted_(in_op_order(batch) ? std::vector<OutboxOp>{} : sorted(batch)),
        batch_(in_op_order(batch) ? batch : own_sorted_),
        context_(unit, remaps, std::move(first), std::move(second), std::move(own), batch_.size()),
        slots_(batch_.size()),
        effective_(batch_.size()) {}

  ConflictResolution run() {
    // The order is fixed before anything is decided, so remaps made during the pass do not affect
    // it.
    const std::vector<std::size_t> order = processing_order();
    // Must come before the loop: it fills vacated, deleted and removed, which the name checks, the
    // renames and the choice of a parent consult.
    resolve_live_deletions();
    for (const std::size_t position : order) {
      if (slots_[position]) continue;
      slots_[position] = resolve(position);
      // Read directly after the decision, because a later operation may add remaps or take them
      // away again.
      effective_[position] = follow_remaps(batch_[position].node_id, context_.remaps);
    }
    ConflictResolution result;
    // Only now are the slots final, since delete_created rewrites slots of operations handled
    // before it.
    result.resolutions = take_resolutions(order, slots_, batch_);
    for (const auto op_id : merged_op_ids(result.resolutions, batch_, context_.new_id_flags)) {
      result.successor_ops.insert(op_id);
    }
    for (std::size_t position = 0; position < batch_.size(); ++position) {
      result.effective_nodes[batch_[position].op_id] = effective_[position];
    }
    return result;
  }

 private:
  static bool in_op_order(const std::vector<OutboxOp>& batch) {
    // Equal op ids count as ordered, and the stable sort below also keeps them in their given
    // sequence.
    return std::is_sorted(batch.begin(), batch.end(),
                          [](const OutboxOp& a, const OutboxOp& b) { return a.op_id < b.op_id; });
  }

  static std::vector<OutboxOp> sorted(std::vector<OutboxOp> batch) {
    std::stable_sort(batch.begin(), batch.end(),
                     [](const OutboxOp& a, const OutboxOp& b) { return a.op_id < b.op_id; });
    return batch;
  }

  const client::tree::UnitView& unit() const { return context_.unit; }

  // Op-id order, except that the op creating or restoring a folder comes
  // before the ops that put something into it; a cycle is not waited for.
  std::vector<std::size_t> processing_order() const {
    // A depth-first walk with its own stack: an operation waits on the stack until the one that
    // brings its parent folder is placed. If position 0 creates a file in folder F and position 1
    // creates F, the walk pushes 1 on top of 0 and the order becomes 1, 0.
    const NodeIndex bringers = index_created_or_restored_nodes(batch_);
    enum class Mark : std::uint8_t { none, on_the_way, placed };
    std::vector<Mark> marks(batch_.size(), Mark::none);
    std::vector<std::size_t> order;
    for (std::size_t first = 0; first < batch_.size(); ++first) {
      if (marks[first] != Mark::none) continue;
      std::vector<std::size_t> way{first};
      marks[first] = Mark::on_the_way;
      while (!way.empty()) {
        const std::size_t current = way.back();
        const auto& parent = batch_[current].parent_id;
        auto bringer = parent ? bringers.find(*parent) : bringers.end();
        // A bringer that is already on the way means a cycle; it is not pushed again, and the
        // current operation is placed without waiting. Every position therefore ends up in the
        // order exactly once.
        if (bringer != bringers.end() && bringer->second != current && marks[bringer->second] == Mark::none) {
          marks[bringer->second] = Mark::on_the_way;
          way.push_back(bringer->second);
          continue;
        }
        order.push_back(current);
        marks[current] = Mark::placed;
        way.pop_back();
      }
    }
    return order;
  }

  bool own_change(const OutboxOp& op, const Uuid& node, const NodeRecord& live) const {
    return only_own_changes_since(unit(), context_.own, op, node, live.version);
  }

  // Without an own identity no deletion counts as part of a move.
  bool move_delete(const OutboxOp& op) const { return context_.own && context_.own->move_deletes.contains(op.op_id); }

  // Deletions of items that are still live: a deletion goes ahead only when
  // nobody else changed the item; a folder's also needs everything inside it
  // deleted by this batch and nothing of the batch put into it. A folder
  // that stays brings its contents back with it.
  void resolve_live_deletions() {
    const NodeIndex created_by = index_created_nodes(batch_);
    // Taken before any operation is decided, so only remaps that the caller passed in play a part
    // here.
    const auto batch_targets = collect_existing_ancestors(unit(), context_.remaps, created_by, batch_);
    std::map<Uuid, std::vector<Uuid>> children;
    for (const auto& [id, record] : unit().nodes) {
      // A node that names itself as its parent is left out, so it does not become its own child.
      if (record.meta.parent && *record.meta.parent != id) children[*record.meta.parent].push_back(id);
    }
    std::map<Uuid, std::size_t> deleting;
    std::vector<std::pair<std::size_t, Uuid>> folders;
    // True only once the deletion of the node is decided and goes ahead. A folder whose turn has
    // not come has an empty slot and gives false, which is why the order by depth matters.
    const auto deletion_goes = [&](const Uuid& node) {
      auto deletion = deleting.find(node);
      return deletion != deleting.end() &&
             (holds<Resolution::Apply>(slots_[deletion->second]) || holds<Resolution::Drop>(slots_[deletion->second]));
    };

    for (std::size_t position = 0; position < batch_.size(); ++position) {
      const OutboxOp& op = batch_[position];
      if (op.kind != OpKind::Delete) continue;
      const Uuid id = follow_remaps(op.node_id, context_.remaps);
      const NodeRecord* live = live_record(unit(), id);
      // The slot stays empty, and the main loop hands the operation to delete_created later.
      if (live == nullptr) continue;
      deleting[id] = position;
      record_decision(context_, position, id, std::nullopt);
      effective_[position] = id;
      // Plain folders wait until the deletions of all other items are decided, because their
      // outcome depends on those. A mount point is not a plain folder and is decided right here.
      if (is_plain_folder(*live)) {
        folders.emplace_back(position, id);
        continue;
      }
      // Suppose the base is version 4 and this device itself wrote 5 and 6. An ordinary deletion
      // still goes ahead, but one that belongs to a move gives way to any newer version.
      const bool goes_ahead = !changed_since_base(op, *live) || (!move_delete(op) && own_change(op, id, *live));
      if (goes_ahead) {
        slots_[position] = Resolution{Resolution::Apply{}};
        // From here on the name can be given out again, and a rename of the same item is dropped.
        context_.vacated.insert(id);
        context_.deleted.insert(id);
      } else {
        slots_[position] = remote_wins(remote_wins_texts(kFileChangedText, op, core::as_bytes(live->meta.name)));
      }
    }

    // Deepest folders first, so a folder sees how its subfolders went.
    std::vector<std::uint32_t> depths;
    for (const auto& folder : folders) depths.push_back(node_depth(unit(), folder.second));
    std::vector<std::size_t> by_depth(folders.size());
    for (std::size_t i = 0; i < by_depth.size(); ++i) by_depth[i] = i;
    // Folders of equal depth keep their batch order.
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [&](std::size_t a, std::size_t b) { return depths[a] > depths[b]; });

    for (const std::size_t which : by_depth) {
      const auto [position, folder] = folders[which];
      const OutboxOp& op = batch_[position];
      const NodeRecord& live = unit().nodes.at(folder);
      const std::vector<Uuid> descendants = live_descendants(children, folder);

      bool loses = changed_since_base(op, live) && (move_delete(op) || !own_change(op, folder, live));
      // All levels below the folder count, not just its direct children: a single item that stays
      // keeps the whole chain above it.
      for (std::size_t i = 0; !loses && i < descendants.size(); ++i) loses = !deletion_goes(descendants[i]);
      // What the batch puts into the folder keeps it, unless the batch also
      // deletes that.
      for (std::size_t i = 0; !loses && i < batch_targets.size(); ++i) {
        const auto& [at, target] = batch_targets[i];
        // Say the batch renames live file x into subfolder S of this folder. The walk from S
        // reaches the folder, so the folder stays, unless the deletion of x itself goes ahead.
        loses = !deletion_goes(follow_remaps(batch_[at].node_id, context_.remaps)) &&
                live_walk_meets(unit(), target, folder);
      }
      if (!loses) {
        slots_[position] = Resolution{Resolution::Apply{}};
        context_.vacated.insert(folder);
        context_.deleted.insert(folder);
        // Besides freeing the name, this tells resolve_parent not to put anything into the folder
        // any more.
        context_.removed.insert(folder);
        continue;
      }
      slots_[position] = remote_wins(folder_changed_outcome(op, core::as_bytes(live.meta.name)));
      // Turns back deletions inside the folder that were already accepted. If a.txt was changed by
      // someone else and b.txt was not, b.txt first got Apply; now that the folder stays, b.txt
      // stays too. Without the three erases its name would still count as free and renames of it
      // would be dropped.
      for (const Uuid& descendant : descendants) {
        auto deletion = deleting.find(descendant);
        const NodeRecord* node = live_record(unit(), descendant);
        if (deletion == deleting.end() || node == nullptr) continue;
        context_.vacated.erase(descendant);
        context_.deleted.erase(descendant);
        context_.removed.erase(descendant);
        slots_[deletion->second] = remote_wins(
            folder_changed_outcome(batch_[deletion->second], core::as_bytes(node->meta.name)));
      }
    }
  }

  static std::vector<Uuid> live_descendants(const std::map<Uuid, std::vector<Uuid>>& children, const Uuid& folder) {
    // Starting with the folder itself in seen ends the walk on a cycle and keeps the folder out of
    // its own descendants.
    IdSet seen{folder};
    std::vector<Uuid> stack{folder};
    std::vector<Uuid> descendants;
    while (!stack.empty()) {
      const Uuid current = stack.back();
      stack.pop_back();
      auto listed = children.find(current);
      if (listed == children.end()) continue;
      for (const Uuid& child : listed->second) {
        if (!seen.insert(child).second) continue;
        descendants.push_back(child);
        stack.push_back(child);
      }
    }
    return descendants;
  }

  Resolution resolve(std::size_t position) {
    const OutboxOp& op = batch_[position];
    switch (op.kind) {
      case OpKind::CreateFile: return create_file(op, position);
      case OpKind::CreateFolder:
      case OpKind::CreateMount: return create_folder(op, position);
      case OpKind::Modify: return recreate_item(context_, op, position);
      case OpKind::Rename: return rename(op, position);
      // Deletions of live items already have a slot, so only items that are not live get here.
      case OpKind::Delete: return delete_created(op);
      case OpKind::Restore: return restore(op, position);
    }
    return Resolution{Resolution::Drop{}};
  }

  void claim(const Uuid& node, std::size_t position) { context_.claimed[node] = position; }

  Resolution create_file(const OutboxOp& op, std::size_t position) {
    if (const auto known = find_node_record(unit(), op.node_id)) {
      // The creation has already landed with this content, or there is no hash to tell a
      // difference, so nothing remains to be done.
      if (!op.content_hash || *op.content_hash == known->record->meta.content_hash)
        return Resolution{Resolution::Drop{}};
      // An earlier attempt's creation landed with other content: this one is
      // a change of the node's first version.
      OutboxOp change = op;
      change.kind = OpKind::Modify;
      change.base_version.reset();
      change.base_content_hash.reset();
      auto versions = unit().versions.find(op.node_id);
      if (versions != unit().versions.end() && !versions->second.empty()) {
        // The lowest seq is searched for, so the order of the version list does not matter.
        // Without versions the base stays empty, and the change cannot pass for one made on the
        // live version.
        const auto first = std::min_element(versions->second.begin(), versions->second.end(),
                                            [](const auto& a, const auto& b) { return a.seq < b.seq; });
        change.base_version = first->seq;
        change.base_content_hash = first->meta.content_hash;
      }
      // The same position is passed on, so the decision and the flag land on the original
      // operation.
      return recreate_item(context_, change, position);
    }
    const std::optional<Uuid> parent = resolve_parent(context_, op.parent_id);
    // Without a folder there is no name to compete for, so the creation goes out as queued.
    if (!parent) {
      claim(op.node_id, position);
      return Resolution{Resolution::Apply{}};
    }
    record_decision(context_, position, op.node_id, parent);
    const std::string name = name_text(op.name);
    const auto occupants = name_occupants(context_, *parent, name_key(name), std::nullopt);
    if (occupants.empty()) {
      reserve_name(context_, *parent, name, NameOccupant{op.node_id, false, false, op.content_hash});
      claim(op.node_id, position);
      return Resolution{Resolution::Apply{}};
    }
    // The folder already holds this content under this name. The id is not claimed, because no
    // item with it will exist; a later rename of it is then dropped as well.
    if (holds_same_file(occupants, op.content_hash)) return Resolution{Resolution::Drop{}};
    claim(op.node_id, position);
    return free_conflict_name(context_, *parent, name, op.node_id, false, op.content_hash);
  }

  // The first plain folder among the occupants, when it has an id.
  static std::optional<Uuid> merge_target(const std::vector<NameOccupant>& occupants) {
    // Live nodes come before the reserved entry in the list, so an existing folder is preferred
    // over one from this batch.
    auto plain = std::find_if(occupants.begin(), occupants.end(),
                              [](const NameOccupant& occupant) { return occupant.plain_folder; });
    if (plain == occupants.end()) return std::nullopt;
    return plain->id;
  }

  Resolution merge(const Uuid& from, const Uuid& into, std::size_t position) {
    // Later operations on the old folder, or putting something into it, are led to the folder it
    // merged with. The flag makes the operation a successor, which successor_kind reports as
    // merged.
    context_.remaps[from] = into;
    context_.new_id_flags[position] = true;
    return Resolution{Resolution::MergeInto{into}};
  }

  Resolution create_folder(const OutboxOp& op, std::size_t position) {
    if (knows_node(unit(), op.node_id)) return Resolution{Resolution::Drop{}};
    const std::optional<Uuid> parent = resolve_parent(context_, op.parent_id);
    if (!parent) {
      claim(op.node_id, position);
      // resolve_parent accepts a folder from this set although it is not in the view yet, so its
      // contents are not sent to the root.
      context_.created.insert(op.node_id);
      return Resolution{Resolution::Apply{}};
    }
    record_decision(context_, position, op.node_id, parent);
    const std::string name = name_text(op.name);
    const auto occupants = name_occupants(context_, *parent, name_key(name), std::nullopt);
    const bool plain = op.kind == OpKind::CreateFolder;
    if (plain) {
      // Two plain folders with one name become one. The new id is neither claimed nor created
      // here, since the remap takes its place.
      if (const auto into = merge_target(occupants)) return merge(op.node_id, *into, position);
    }
    claim(op.node_id, position);
    context_.created.insert(op.node_id);
    // A mount never merges: with any occupant it gets a conflict name, as does a plain folder
    // facing only files or mount points.
    if (!occupants.empty()) return free_conflict_name(context_, *parent, name, op.node_id, plain, std::nullopt);
    reserve_name(context_, *parent, name, NameOccupant{op.node_id, true, plain, std::nullopt});
    return Resolution{Resolution::Apply{}};
  }

  // The parent of a rename: the chosen folder, else the root, else the item.
  Uuid rename_parent(const OutboxOp& op, const Uuid& id) const {
    if (auto parent = resolve_parent(context_, op.parent_id)) return *parent;
    return unit().root_node.value_or(id);
  }

  Resolution rename(const OutboxOp& op, std::size_t position) {
    const Uuid id = follow_remaps(op.node_id, context_.remaps);
    const std::string name = name_text(op.name);
    // The item comes from this batch, so there is no remote version that could have renamed it and
    // only the name has to be settled.
    if (context_.claimed.contains(id)) {
      const Uuid parent = rename_parent(op, id);
      record_decision(context_, position, id, parent);
      // The old name must be released before the new one is reserved; otherwise the item would
      // hold two places and block the first for others.
      release_names_of(context_, id);
      const bool folder = context_.created.contains(id);
      if (!name_occupants(context_, parent, name_key(name), id).empty()) {
        return free_conflict_name(context_, parent, name, id, folder, std::nullopt);
      }
      reserve_name(context_, parent, name, NameOccupant{id, folder, folder, std::nullopt});
      return Resolution{Resolution::Apply{}};
    }
    if (context_.deleted.contains(id)) return Resolution{Resolution::Drop{}};
    const NodeRecord* live = live_record(unit(), id);
    if (live == nullptr) return Resolution{Resolution::Drop{}};

    auto renamed_elsewhere = [&] {
      return Resolution{Resolution::RemoteWins{std::string(kRenamedElsewhereText), name, name_text(live->meta.name)}};
    };
    const bool changed = changed_since_base(op, *live);
    if (changed) {
      const auto* base = op.base_version ? version_at(unit(), id, *op.base_version) : nullptr;
      // Say the base is version 2 and the live one version 4, both called a.txt in the same
      // folder: only other things changed, so a rename to b.txt can still go on top. Had version 4
      // been called c.txt, the remote name would win, unless all changes were this device's own. A
      // base version missing from the view also ends in the remote name.
      const bool place_kept = base != nullptr && base->meta.name == live->meta.name &&
                              base->meta.parent == live->meta.parent;
      if (!place_kept && !own_change(op, id, *live)) return renamed_elsewhere();
    }
    const Uuid parent = rename_parent(op, id);
    record_decision(context_, position, id, parent);
    const bool plain = is_plain_folder(*live);
    // A folder moved into itself or into something below it would cut a loop off from the tree, so
    // the live place is kept.
    if (plain && live_walk_meets(unit(), parent, id)) return renamed_elsewhere();

    const auto occupants = name_occupants(context_, parent, name_key(name), id);
    // Must precede free_conflict_name, which excludes no id and would otherwise count the item's
    // own old name as taken.
    context_.vacated.insert(id);
    if (!occupants.empty()) {
      if (plain) {
        if (const auto into = merge_target(occupants)) return merge(id, *into, position);
      }
      return free_conflict_name(context_, parent, name, id, plain, live->meta.content_hash);
    }
    reserve_name(context_, parent, name,
                 NameOccupant{id, live->meta.kind == core::NodeKind::Folder, plain, live->meta.content_hash});
    // On an unchanged base the queued operation fits as it is; otherwise the outcome carries the
    // name and parent to use with the newer version.
    if (!changed) return Resolution{Resolution::Apply{}};
    return Resolution{Resolution::ApplyMerged{name, parent}};
  }

  // A deletion of an item that is not live: nothing to do, but an item this
  // batch created goes again, with everything the batch put under it.
  Resolution delete_created(const OutboxOp& op) {
    const Uuid id = follow_remaps(op.node_id, context_.remaps);
    if (!context_.claimed.contains(id)) return Resolution{Resolution::Drop{}};
    IdSet gone{id};
    // The targets are ordered by id, not by depth, so one pass can miss items. With F gone, S in F
    // and f in S, a pass that meets f before S adds only S, and the next pass adds f. The loop
    // ends when a pass adds nothing.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [item, parent] : context_.targets) {
        if (gone.contains(parent) && gone.insert(item).second) grew = true;
      }
    }
    for (std::size_t position = 0; position < slots_.size(); ++position) {
      auto& slot = slots_[position];
      if (!slot || holds<Resolution::Drop>(slot)) continue;
      bool drop = false;
      // A merge is judged by the folder merged into, as the operation's recorded node is still the
      // folder that disappeared into it.
      if (const auto* merged = std::get_if<Resolution::MergeInto>(&slot->value)) {
        drop = gone.contains(merged->into);
      } else if (const auto& decision = context_.decisions[position]) {
        // targets has the latest parent, so an item that a later rename moved out of the folder is
        // not taken along for its first parent.
        auto target = context_.targets.find(decision->node);
        drop = gone.contains(decision->node) || (target != context_.targets.end() && gone.contains(target->second));
      }
      if (!drop) continue;
      slot = Resolution{Resolution::Drop{}};
      // A dropped operation may no longer be reported as having a successor.
      context_.new_id_flags[position] = false;
    }
    // No later operation may be led to an id that will not exist. This also removes entries from
    // the caller's map.
    std::erase_if(context_.remaps, [&](const auto& entry) { return gone.contains(entry.second); });
    for (const Uuid& item : gone) {
      // Clears the remaining traces, so the names are free again and later operations no longer
      // treat these items as created by the batch.
      context_.claimed.erase(item);
      context_.created.erase(item);
      context_.targets.erase(item);
      release_names_of(context_, item);
    }
    return Resolution{Resolution::Drop{}};
  }

  Resolution restore(const OutboxOp& op, std::size_t position) {
    const Uuid id = follow_remaps(op.node_id, context_.remaps);
    if (unit().nodes.contains(id) || context_.claimed.contains(id)) return Resolution{Resolution::Drop{}};
    const NodeRecord* trashed = newest_trash_record(unit(), id);
    // Purging is recorded per version, so only a purge of the newest trash record stops the
    // restore.
    if (trashed == nullptr || unit().purged.contains({id, trashed->version})) return Resolution{Resolution::Drop{}};
    const std::optional<Uuid> parent = resolve_parent(context_, trashed->meta.parent);
    if (!parent) return Resolution{Resolution::Apply{}};
    record_decision(context_, position, id, parent);
    const std::string name = name_text(trashed->meta.name);
    // The name is tested in the folder chosen now, which may be another than the one it was
    // deleted from.
    std::string restored = restored_name(
        name, [&](std::string_view candidate) { return name_is_free(context_, *parent, candidate, std::nullopt); });
    reserve_name(context_, *parent, restored,
                 NameOccupant{id, trashed->meta.kind == core::NodeKind::Folder, is_plain_folder(*trashed),
                              trashed->meta.content_hash});
    // Operations later in the order may put items into the folder, though it is not live in the
    // view.
    if (latest_trashed_is_plain_folder(unit(), id)) context_.created.insert(id);
    // Restoring as queued works only when both name and folder match the trash record. If the old
    // folder is gone and the root was chosen, or the name was taken, the new place has to be
    // passed along.
    if (restored == trashed->meta.name && trashed->meta.parent == parent) return Resolution{Resolution::Apply{}};
    return Resolution{Resolution::ApplyMerged{std::move(restored), *parent}};
  }

  // A batch in op-id order is read where it is; only another is copied and sorted.
  std::vector<OutboxOp> own_sorted_;
  // Refers to the caller's batch or to own_sorted_, which must stay declared first because members
  // are initialised in declaration order. A copied Pass would keep referring to the list of the
  // object it was copied from.
  const std::vector<OutboxOp>& batch_;
  ResolutionContext context_;
  std::vector<std::optional<Resolution>> slots_;
  std::vector<Uuid> effective_;
};

}  // namespace

// Besides the returned result, the caller's remap map is changed: entries for merged folders and
// new ids are added, and those leading to undone creations are removed.
ConflictResolution resolve_conflicts(const client::tree::UnitView& unit, const std::vector<OutboxOp>& batch,
                                     RemapMap& remaps, std::string suffix_first, std::string suffix_second,
                                     std::optional<OwnIdentity> own) {
  return Pass(unit, batch, remaps, std::move(suffix_first), std::move(suffix_second), std::move(own)).run();
}

std::uint8_t successor_kind(const ConflictResolution& resolution, std::int64_t op_id) {
  if (!resolution.successor_ops.contains(op_id)) return kNoSuccessor;
  // A linear search per call; a caller that already holds the resolution can use the overload
  // below and skip it.
  auto found = std::find_if(resolution.resolutions.begin(), resolution.resolutions.end(),
                            [&](const auto& entry) { return entry.first == op_id; });
  return successor_kind(resolution, op_id, found != resolution.resolutions.end() ? &found->second : nullptr);
}

std::uint8_t successor_kind(const ConflictResolution& resolution, std::int64_t op_id, const Resolution* decided) {
  if (!resolution.successor_ops.contains(op_id)) return kNoSuccessor;
  // A null decision is allowed and gives the new-id kind, just as a resolution other than a merge
  // does.
  if (decided != nullptr && std::holds_alternative<Resolution::MergeInto>(decided->value)) return kSuccessorMergedInto;
  return kSuccessorNewId;
}

}  // namespace lockwren::sync
