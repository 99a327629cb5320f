#pragma once
// The provider's error shown to users, and what the provider tells the user
// about the folder. Seven kinds: 0-4 carry the failed call or step as a
// context word (only kind 4 shows it: "Bestandsfout (pad)."), 5 nothing,
// 6 the engine error's kind name. No kind owns memory: every context is a
// static text, so the value is cheap to copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lockwren/client/account/ffi_error.hpp>

namespace lockwren::provider {

enum class ProviderErrorKind : std::uint8_t {
  missing = 0,
  occupied = 1,
  in_use = 2,
  no_access = 3,
  file_error = 4,
  not_ready = 5,  // the engine does not know the account's root folder yet
  engine_error = 6,
};

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::file_error;
  // Kinds 0-4: the call or step ("cloud files", "pad"); kind 6: the engine
  // kind's name ("offline", "other").
  std::string_view context;

  static ProviderError of(ProviderErrorKind kind, std::string_view context = {}) {
    return ProviderError{kind, context};
  }
  static ProviderError file(std::string_view word) { return ProviderError{ProviderErrorKind::file_error, word}; }

  // The Dutch text the user sees.
  std::string text() const;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// The name an engine error kind goes by in the provider's errors and logs:
// its own snake_case name for the kinds the provider tells apart, "other"
// for the account and sharing kinds.
std::string_view engine_kind_name(client::account::FfiError::Kind kind);
// The engine error kinds that wait for the user (sign-in, confirmation,
// rights, quota, names, sizes): work that failed with them is not retried.
bool waits_for_user(client::account::FfiError::Kind kind);
// Always engine_error; whatever text the engine error carries is dropped.
ProviderError provider_error_from_engine(const client::account::FfiError& error);

// Notice codes the provider records for the user (their texts are the
// application's).
enum NoticeCode : std::uint8_t {
  kNoticeReadOnly = 0,
  kNoticeSharedFolderRemoved = 1,
  kNoticeHoldsSharedFolder = 2,
  kNoticeSharingStoppedInTrash = 3,
  kNoticeStopSharingFailed = 4,
  kNoticeSharingStoppedFolderStays = 5,
  kNoticeSharedFolderNotDiscarded = 6,
  kNoticeLocalVersionKept = 7,
  kNoticeDamagedFile = 8,
  kNoticeNameNotStored = 9,
  kNoticeSharedMoveRefused = 10,
  kNoticeTooLarge = 11,
  kNoticePutBack = 12,
  kNoticeAccessDenied = 13,
};

// One unit's state as the status sentence sees it.
struct FolderState {
  enum class WaitKind : std::uint8_t { offline, read_only, quota_full, rotation_required, unavailable, busy };
  struct Ok {};
  struct Waiting {
    WaitKind kind = WaitKind::offline;
  };
  struct SignedOff {};
  struct Problem {
    std::string name;  // "tamper", "key_changed", "own_key_changed", "needs_owner_confirmation"
    std::optional<std::string> detail;
  };
  std::variant<Ok, Waiting, SignedOff, Problem> value;
};

struct StatusSummary {
  std::vector<FolderState> states;
  std::uint64_t pending = 0;
  bool signed_off = false;
  bool send_failed = false;
  bool move_failed = false;
};

struct FolderNotice {
  enum class Kind : std::uint8_t { message, pending, offline, none };
  Kind kind = Kind::none;
  std::string text;         // message
  std::uint64_t count = 0;  // pending
  friend bool operator==(const FolderNotice&, const FolderNotice&) = default;
};

// Where four of the status sentences send the user for help.
inline constexpr std::string_view kHelpAddress = "https://lockwren.nl/hulp";

// The one sentence about the synchronised folder; the first rule that
// applies decides.
FolderNotice folder_status_message(const StatusSummary& summary);

}  // namespace lockwren::provider
