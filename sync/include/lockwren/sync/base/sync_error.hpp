#pragma once
// SyncError: the one error of the sync engine. A plain value (copyable, no
// underlying cause); its display text is the whole report. The alternatives
// are in a fixed order, which is also the kind index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <lockwren/sync/base/block_kind.hpp>
#include <lockwren/sync/base/io_error_kind.hpp>
#include <lockwren/sync/base/uuid.hpp>

namespace lockwren::sync {

enum class SyncErrorKind : std::uint8_t {
  offline,
  server,
  crypto,
  integrity,
  corrupt,
  key_changed,
  own_key_changed,
  needs_owner_confirmation,
  read_only,
  quota_full,
  rotation_required,
  unavailable,
  busy,
  blocked,
  anchor_expired,
  not_found,
  too_large,
  invalid_name,
  storage,
  io,
  cancelled,
};

// How a long-running operation treats a failed step.
enum class SyncErrorClass : std::uint8_t { wait = 0, fail = 1, local = 2 };

class SyncError {
 public:
  struct Offline {
    std::string text;
    bool operator==(const Offline&) const = default;
  };
  struct Server {
    std::string kind;
    std::string message;
    bool operator==(const Server&) const = default;
  };
  struct Crypto {
    std::string text;
    bool operator==(const Crypto&) const = default;
  };
  struct Integrity {
    BlockKind block;
    bool operator==(const Integrity&) const = default;
  };
  struct Corrupt {
    Uuid folder_id{};
    Uuid node_id{};
    std::uint64_t version = 0;
    bool operator==(const Corrupt&) const = default;
  };
  struct KeyChanged {
    Uuid user_id{};
    bool operator==(const KeyChanged&) const = default;
  };
  struct OwnKeyChanged {
    bool operator==(const OwnKeyChanged&) const = default;
  };
  struct NeedsOwnerConfirmation {
    std::string fingerprint;
    Uuid folder_id{};  // the nil id when the unit is not known
    Uuid user_id{};
    bool operator==(const NeedsOwnerConfirmation&) const = default;
  };
  struct ReadOnly {
    Uuid folder_id{};
    bool operator==(const ReadOnly&) const = default;
  };
  struct QuotaFull {
    Uuid folder_id{};
    bool operator==(const QuotaFull&) const = default;
  };
  struct RotationRequired {
    Uuid folder_id{};
    bool operator==(const RotationRequired&) const = default;
  };
  struct Unavailable {
    Uuid folder_id{};
    bool operator==(const Unavailable&) const = default;
  };
  struct Busy {
    Uuid folder_id{};
    bool operator==(const Busy&) const = default;
  };
  struct Blocked {
    Uuid folder_id{};
    bool operator==(const Blocked&) const = default;
  };
  struct AnchorExpired {
    bool operator==(const AnchorExpired&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct TooLarge {
    bool operator==(const TooLarge&) const = default;
  };
  struct InvalidName {
    std::string text;
    bool operator==(const InvalidName&) const = default;
  };
  struct Storage {
    Storage(std::string display_text, std::string log_detail = {})
        : text(std::move(display_text)), detail(std::move(log_detail)) {}
    std::string text;
    // What broke, for the log (SQLite's message, the statement, the column);
    // not shown and not part of what the error is.
    std::string detail;
    bool operator==(const Storage& other) const { return text == other.text; }
  };
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };

  using Variant = std::variant<Offline, Server, Crypto, Integrity, Corrupt, KeyChanged, OwnKeyChanged,
                               NeedsOwnerConfirmation, ReadOnly, QuotaFull, RotationRequired, Unavailable, Busy,
                               Blocked, AnchorExpired, NotFound, TooLarge, InvalidName, Storage, Io, Cancelled>;

  template <class Alternative>
  requires std::is_constructible_v<Variant, Alternative&&> SyncError(Alternative&& alternative)
      : value_(std::forward<Alternative>(alternative)) {}

  SyncErrorKind kind() const noexcept { return static_cast<SyncErrorKind>(value_.index()); }
  const Variant& value() const noexcept { return value_; }
  template <class Alternative>
  const Alternative* get_if() const noexcept {
    return std::get_if<Alternative>(&value_);
  }

  bool operator==(const SyncError&) const = default;

 private:
  Variant value_;
};

// The kind's stable snake_case name ("storage", "needs_owner_confirmation").
std::string_view sync_error_kind(const SyncError& error);

// The Dutch display text.
std::string sync_error_text(const SyncError& error);

SyncErrorClass classify_sync_error(const SyncError& error);

// An error reply of the server as an engine error; unit names the unit the
// request was about, when there is one.
SyncError sync_error_from_server_kind(std::string_view kind, std::string_view message, const std::optional<Uuid>& unit);

// The invalid-name text of a request for the content of a folder.
inline constexpr std::string_view kFolderHasNoContentText = "Een map heeft geen inhoud.";

// The io kind: "Een lokaal bestand kon niet gelezen of geschreven worden (<kind>)."
SyncError io_error_from_kind(IoErrorKind kind);
// The same for an errno value of a failed system call.
SyncError io_error_from_errno(int error_number);

}  // namespace lockwren::sync
