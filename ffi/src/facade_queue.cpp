// The facade's queueing methods: each parses its keys, queues through the
// engine's intake with the account's key rings, and converts a failure with
// the session check.
#include <lockwren/ffi/engine_facade.hpp>

#include <utility>

#include <lockwren/core/bytes.hpp>
#include <lockwren/ffi/ffi_errors.hpp>
#include <lockwren/ffi/text_forms.hpp>
#include <lockwren/sync/intake/outbox_cancel.hpp>
#include <lockwren/sync/intake/outbox_edits.hpp>
#include <lockwren/sync/intake/outbox_queue.hpp>
#include <lockwren/sync/reads/engine_reads.hpp>
#include <lockwren/sync/reads/item_checks.hpp>
#include <lockwren/sync/reads/unit_restore.hpp>
#include "facade_internal.hpp"

namespace lockwren::ffi {

namespace {

using Kind = FfiError::Kind;

// A view without a copy: the text behind name has to outlive the result.
core::ByteView name_bytes(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// The queue site with a copy of the account the key rings open with.
struct Site {
  std::shared_ptr<const client::tree::AccountContext> account;
  sync::QueueSite site;
};

// Waits on the runtime for the account, so each queueing method that calls this must stay off the
// runtime's worker threads. The same account goes into the ring loader and the returned Site.
Site queue_site(EngineFacade& facade) {
  auto account = block_on(facade.runtime(), sync::trusted_account(*facade.engine()));
  auto& engine = *facade.engine();
  return Site{account, sync::QueueSite{*engine.store, *engine.fs, sync::stored_ring_loader(account)}};
}

}  // namespace

// What the op now looks like, as read; an op that is gone already is busy.
static FfiResult<QueuedOp> queued_op_from(std::int64_t op_id, std::optional<sync::ItemRecord> item) {
  if (!item) return tl::unexpected(FfiError{Kind::busy, 0});
  return QueuedOp{format_op_key(op_id), item_record_from_engine(std::move(*item))};
}

// Two things can go wrong: the read can fail, or it can succeed and find no op. This reads the
// local store, so the plain conversion without the session check is used.
static FfiResult<QueuedOp> queued_op_record(EngineFacade& facade, std::int64_t op_id) {
  auto item = sync::read_op_item_view(*facade.engine()->store, op_id);
  if (!item) return tl::unexpected(ffi_error_from_sync(item.error()));
  return queued_op_from(op_id, std::move(*item));
}

// Deleting a tree can take several ops; the caller gets one key for each, in the order the intake
// returned them.
FfiResult<std::vector<std::string>> EngineFacade::queue_delete_tree(std::string_view item_key,
                                                                    std::uint64_t base_version) {
  auto ids = parse_item_key(item_key);
  // The key is parsed before queue_site, so a bad one is refused without waiting on the runtime.
  if (!ids) return tl::unexpected(FfiError{Kind::not_found});
  auto site = queue_site(*this);
  auto ops = sync::enqueue_delete_tree(site.site, *ids, base_version);
  if (!ops) return tl::unexpected(ffi_error_from_engine(ops.error(), *this));
  std::vector<std::string> keys;
  keys.reserve(ops->size());
  for (auto op : *ops) keys.push_back(format_op_key(op));
  return keys;
}

// One unreadable key refuses the whole request before anything is queued. On success the number
// comes from the intake and need not be the number of keys given.
FfiResult<std::uint32_t> EngineFacade::queue_restore_items(const std::vector<std::string>& item_keys) {
  std::vector<sync::Item> items;
  items.reserve(item_keys.size());
  for (const auto& key : item_keys) {
    auto ids = parse_item_key(key);
    if (!ids) return tl::unexpected(FfiError{Kind::not_found});
    items.push_back(*ids);
  }
  auto site = queue_site(*this);
  auto queued = sync::enqueue_restore(site.site, items);
  if (!queued) return tl::unexpected(ffi_error_from_engine(queued.error(), *this));
  return *queued;
}

// A batch of one. The batch method returns one result per file, so front() exists, and it is moved
// out before the temporary vector dies.
FfiResult<QueuedOp> EngineFacade::queue_new_file(std::string_view parent_key, std::string_view name,
                                                 std::string_view spool_source, bool repeat) {
  return std::move(
      queue_new_files({NewFileRequest{std::string(parent_key), std::string(name), std::string(spool_source)}}, repeat)
          .front());
}

// Results line up with files, whatever happened to each. Say file 0 is new, file 1 has a bad
// parent key and file 2 repeats an earlier create. Then asked_of is {0, 2}, file 2 takes the
// earlier op's id, and batch_of is {0}. The read back asks for the ops of files 0 and 2, and next
// walks those two while file 1 returns its own error.
std::vector<FfiResult<QueuedOp>> EngineFacade::queue_new_files(const std::vector<NewFileRequest>& files, bool repeat) {
  // An entry is set just for a file that failed; op_ids[i] means something only while failed[i] is
  // empty.
  std::vector<std::optional<FfiResult<QueuedOp>>> failed(files.size());
  std::vector<std::int64_t> op_ids(files.size(), 0);
  std::vector<sync::NewFile> batch;
  std::vector<std::size_t> batch_of;  // file index of each batch entry
  auto site = queue_site(*this);
  std::vector<sync::NewFile> asked;
  std::vector<std::size_t> asked_of;  // file index of each asked entry
  for (std::size_t i = 0; i < files.size(); ++i) {
    const NewFileRequest& file = files[i];
    auto parent = parse_item_key(file.parent_key);
    if (!parent) {
      failed[i] = tl::unexpected(FfiError{Kind::not_found});
      continue;
    }
    auto path = require_absolute_path(file.spool_source);
    if (!path) {
      failed[i] = tl::unexpected(std::move(path.error()));
      continue;
    }
    asked.push_back(
        sync::NewFile{*parent, core::Bytes(file.name.begin(), file.name.end()), std::move(*path), file.private_copy});
    asked_of.push_back(i);
  }
  // Repeats are looked for in one read for the whole batch.
  std::vector<tl::expected<std::optional<std::int64_t>, sync::SyncError>> repeats;
  // Without repeat this vector stays empty, so the loop below may index it only under the same
  // condition. With it, repeats[k] belongs to asked[k].
  if (repeat) repeats = sync::dedup_repeated_creates(site.site, asked);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const std::size_t i = asked_of[k];
    if (repeat) {
      auto& taken = repeats[k];
      // Three outcomes: an error fails this file alone, an op id means the create is already
      // queued, and an empty optional means the file is new and goes into the batch.
      if (!taken) {
        failed[i] = tl::unexpected(ffi_error_from_engine(taken.error(), *this));
        continue;
      }
      if (*taken) {
        // The earlier op stands for this file, so nothing is queued twice and the caller gets that
        // op's key.
        op_ids[i] = **taken;
        continue;
      }
    }
    // Moving the entry out is fine at this point because the search for repeats has already read
    // asked.
    batch.push_back(std::move(asked[k]));
    batch_of.push_back(i);
  }
  auto queued = sync::enqueue_new_files(site.site, batch);
  for (std::size_t k = 0; k < queued.size(); ++k) {
    if (queued[k]) {
      // queued follows the order of batch, and batch_of leads back to the file's own index.
      op_ids[batch_of[k]] = *queued[k];
    } else {
      failed[batch_of[k]] = tl::unexpected(ffi_error_from_engine(queued[k].error(), *this));
    }
  }
  // Every queued op read back in one read, not one each.
  std::vector<std::int64_t> queued_ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // This test has to match the one in the last loop, because next counts through the items in
    // the same order. Setting failed between the two loops would shift every later record to the
    // wrong file.
    if (!failed[i]) queued_ids.push_back(op_ids[i]);
  }
  auto items = sync::read_op_item_views(*engine_->store, queued_ids);
  std::vector<FfiResult<QueuedOp>> out;
  out.reserve(files.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (failed[i]) {
      // A file refused earlier keeps its own error, even if the read back failed as well. That
      // read error goes to all the files that did get an op.
      out.push_back(std::move(*failed[i]));
    } else if (!items) {
      out.push_back(tl::unexpected(ffi_error_from_sync(items.error())));
    } else {
      out.push_back(queued_op_from(op_ids[i], std::move((*items)[next++])));
    }
  }
  return out;
}

FfiResult<QueuedOp> EngineFacade::queue_new_folder(std::string_view parent_key, std::string_view name) {
  auto parent = parse_item_key(parent_key);
  if (!parent) return tl::unexpected(FfiError{Kind::not_found});
  auto site = queue_site(*this);
  auto queued = sync::enqueue_new_folder(site.site, *parent, name_bytes(name));
  if (!queued) return tl::unexpected(ffi_error_from_engine(queued.error(), *this));
  return queued_op_record(*this, *queued);
}

// The path is checked and the key parsed before the site is built, so bad input queues nothing.
FfiResult<QueuedOp> EngineFacade::queue_modify(std::string_view item_key, std::uint64_t base_version,
                                               std::string_view spool_source) {
  auto ids = parse_item_key(item_key);
  if (!ids) return tl::unexpected(FfiError{Kind::not_found});
  auto path = require_absolute_path(spool_source);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto site = queue_site(*this);
  auto queued = sync::enqueue_modify(site.site, *ids, base_version, *path);
  if (!queued) return tl::unexpected(ffi_error_from_engine(queued.error(), *this));
  auto record = queued_op_record(*this, *queued);
  if (!record) return record;
  // The stored item still shows the old content; the op carries the new.
  auto stamp = sync::op_content_stamp(*engine_->store, *queued);
  if (!stamp) return tl::unexpected(ffi_error_from_sync(stamp.error()));
  // Without a stamp the record keeps the values of the stored item. With one, hash, size and time
  // are replaced together, so they describe the same content.
  if (*stamp) {
    record->item.content_hash = core::to_hex((*stamp)->content_hash);
    record->item.size = (*stamp)->size;
    record->item.modified_ms = (*stamp)->modified_ms;
  }
  return record;
}

// Works on the store alone: taking back a queued delete needs no key rings, so no site is built
// and the runtime is not waited for.
FfiResult<void> EngineFacade::revoke_delete(std::string_view item_key) {
  auto ids = parse_item_key(item_key);
  if (!ids) return tl::unexpected(FfiError{Kind::not_found});
  auto revoked = sync::cancel_queued_delete(*engine_->store, ids->first, ids->second);
  if (!revoked) return tl::unexpected(ffi_error_from_engine(revoked.error(), *this));
  return {};
}

FfiResult<std::string> EngineFacade::queue_rename(std::string_view item_key, std::uint64_t base_version,
                                                  std::optional<std::string_view> new_parent_key,
                                                  std::optional<std::string_view> new_name) {
  // A rename has to change the parent or the name; with neither there is nothing to queue.
  if (!new_parent_key && !new_name) return tl::unexpected(FfiError{Kind::invalid_name});
  auto ids = parse_item_key(item_key);
  if (!ids) return tl::unexpected(FfiError{Kind::not_found});
  std::optional<sync::Item> parent;
  core::Bytes name;
  if (new_name) name.assign(new_name->begin(), new_name->end());
  // The op needs both a parent and a name, so whichever the caller left out is taken from the item
  // as it is now. For a new name alone the current parent is kept; for a new parent alone, the
  // current name. When both are given this read is skipped.
  if (!new_parent_key || !new_name) {
    auto current = sync::read_item_view(*engine_->store, ids->first, ids->second);
    if (!current) return tl::unexpected(ffi_error_from_sync(current.error()));
    if (!*current) {
      // An item without a view may be on its way, which is busy, so the caller can tell it from
      // one that is gone. If the presence read itself fails, the answer is not_found.
      auto presence = sync::read_node_presence(*engine_->store, ids->first, ids->second);
      if (presence && *presence == sync::Presence::in_transit) return tl::unexpected(FfiError{Kind::busy, 0});
      return tl::unexpected(FfiError{Kind::not_found});
    }
    if (!new_parent_key) {
      // An item without a parent can't keep its place, so renaming it without naming a new parent
      // is refused.
      if (!(*current)->parent) return tl::unexpected(FfiError{Kind::invalid_name});
      parent = *(*current)->parent;
    }
    // The raw name bytes are carried over, so a move leaves the name exactly as stored.
    if (!new_name) name = (*current)->name_bytes;
  }
  if (new_parent_key) {
    parent = parse_item_key(*new_parent_key);
    if (!parent) return tl::unexpected(FfiError{Kind::not_found});
  }
  auto site = queue_site(*this);
  // Parent is set by now: either the current one was copied above or the new key parsed, and the
  // other paths have returned.
  auto op = sync::enqueue_rename(site.site, *ids, base_version, *parent, name);
  if (!op) return tl::unexpected(ffi_error_from_engine(op.error(), *this));
  return format_op_key(*op);
}

}  // namespace lockwren::ffi
