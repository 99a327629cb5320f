#pragma once
// The plain records the facade hands out. Every identifier in them is text in
// the forms of text_forms.hpp; everything else passes through from the
// engine unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lockwren::ffi {

struct ItemRecord {
  std::string key;                          // "unit/node"
  std::optional<std::string> parent_key;    // none for a root
  std::optional<std::string> content_hash;  // files only: 64 lower-case hex
  std::optional<std::string> mount;         // the unit a mount point mounts
  std::string name;
  std::uint64_t version = 0;
  std::uint64_t meta_version = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool is_folder = false;
  bool trashed = false;
  bool corrupt = false;
  bool appended = false;
  bool detached = false;
  bool materialized = false;
  bool busy = false;  // outbox work is active for the item
  std::uint8_t policy = 2;
  bool operator==(const ItemRecord&) const = default;
};

struct QueuedOp {
  std::string op_key;
  ItemRecord item;
  bool operator==(const QueuedOp&) const = default;
};

// A new file to queue: the parent's item key, the name, the file to copy.
struct NewFileRequest {
  std::string parent_key;
  std::string name;
  std::string spool_source;
  // spool_source is the caller's own copy, made for queueing alone: the
  // queue takes it over instead of copying it, and it may be gone after.
  bool private_copy = false;
};

struct UnitStatus {
  enum class Kind : std::uint8_t { ok, waiting, blocked, session_rejected };
  Kind kind = Kind::ok;
  std::uint8_t wait = 0;              // waiting: the WaitKind as a byte
  std::string reason;                 // blocked: "key_changed", "own_key_changed",
                                      // "needs_owner_confirmation" or "tamper"
  std::optional<std::string> detail;  // needs_owner_confirmation: the fingerprint
  bool operator==(const UnitStatus&) const = default;
};

// A unit that waits for the user to confirm the account that shared it.
struct SharerWaitRecord {
  std::string unit_key;
  std::string fingerprint;
  std::optional<std::string> unit_name;
  bool operator==(const SharerWaitRecord&) const = default;
};

struct ChangeEntry {
  std::string item_key;
  std::uint8_t kind = 0;
  std::uint64_t position = 0;
  std::uint64_t seq = 0;
  bool operator==(const ChangeEntry&) const = default;
};

struct ChangesPage {
  std::vector<ChangeEntry> entries;
  std::string next_cursor;
  bool more = false;
  bool operator==(const ChangesPage&) const = default;
};

struct UploadProgressEntry {
  std::string op_key;
  std::string item_key;
  std::optional<std::string> mount_unit;
  std::uint8_t kind = 0;   // the OpKind
  std::uint8_t state = 0;  // the OpState
  std::uint32_t attempts = 0;
  std::uint32_t confirmed_blocks = 0;
  std::uint32_t recorded_blocks = 0;
  std::optional<std::string> error;
  bool operator==(const UploadProgressEntry&) const = default;
};

struct VersionRecord {
  std::string item_key;  // the item the version belongs to (an earlier one after a move)
  std::uint64_t seq = 0;
  std::int64_t timestamp_ms = 0;
  std::string author;               // user id
  std::string author_writer;        // writer id
  std::optional<std::string> name;  // none when the metadata does not open
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::string> content_hash;
  bool moved_origin = false;
  bool corrupt = false;
  bool purged = false;
  bool operator==(const VersionRecord&) const = default;
};

struct PushOpOutcome {
  std::string op_key;
  std::uint8_t outcome = 0;  // 0 done, 1 conflict copy, 2 remote wins, 3 merged into, 4 deferred, 5 failed
  bool operator==(const PushOpOutcome&) const = default;
};

struct PushReportRecord {
  std::string unit_key;
  UnitStatus status;
  std::vector<PushOpOutcome> outcomes;
  std::vector<std::string> move_messages;
  bool operator==(const PushReportRecord&) const = default;
};

struct MoveRecord {
  std::string move_key;  // the move id in decimal
  std::vector<std::string> op_keys;
  std::string target_unit;
  std::string new_item_key;
  bool operator==(const MoveRecord&) const = default;
};

struct StepUpStart {
  std::vector<std::uint8_t> factor_kinds;       // 0 totp, 1 webauthn
  std::optional<std::string> webauthn_options;  // compact JSON
  bool operator==(const StepUpStart&) const = default;
};

}  // namespace lockwren::ffi
