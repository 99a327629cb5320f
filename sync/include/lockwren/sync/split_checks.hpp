#pragma once
// What the split and move rounds ask the local state between rounds: whether
// a split's mount point is in place, how far its children have moved, and
// whether the outbox work on a subtree ended in trouble. Each runs in the
// caller's transaction and writes nothing.
#include <cstdint>
#include <variant>

#include <lockwren/sync/node_rows.hpp>
#include <lockwren/sync/split_rows.hpp>
#include <lockwren/sync/sqlite.hpp>
#include <lockwren/sync/uuid.hpp>

namespace lockwren::sync {

struct MountState {
  struct Mounted {
    bool operator==(const Mounted&) const = default;
  };
  // A create-mount is on its way, or its node is not seen yet.
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  // The split's source folder is no longer a live node.
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  // No usable mount point; retried when the latest create-mount ended in
  // conflict or failed (op_id is then that op's).
  struct NeedsMount {
    NodeRow source;
    bool retried = false;
    std::int64_t op_id = 0;
    bool operator==(const NeedsMount&) const = default;
  };
  std::variant<Mounted, Waiting, Gone, NeedsMount> value;
  bool operator==(const MountState&) const = default;
};

sqlite::Result<MountState> split_mount_state(sqlite::Connection& db, const Uuid& source_folder,
                                             const Uuid& source_node, const Uuid& unit);

struct SplitProgress {
  std::uint32_t moved = 0;
  std::uint32_t total = 0;  // live children plus moved ones
  bool operator==(const SplitProgress&) const = default;
};
sqlite::Result<SplitProgress> split_progress(sqlite::Connection& db, const SplitRow& split);

// True when the subtree's outbox work has ended and some of it in conflict or
// failed; false as soon as any of it is still queued, uploading or
// committing. Work on items already moved into dest_unit counts too. The walk
// stops after 1,000,000 items with what it found.
sqlite::Result<bool> subtree_outbox_trouble(sqlite::Connection& db, const Uuid& folder, const Uuid& start,
                                            const Uuid& dest_unit);

}  // namespace lockwren::sync
