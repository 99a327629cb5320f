#pragma once
// Carrying a folder split forward: a folder of a unit becomes a unit of its
// own with its own chain, and a mount point takes its place and name. Whoever
// asks for a split writes its row (state "creating", the new unit's id chosen
// in advance) before anything else; this resumes such rows.
//
// A pass goes as far as the local state allows and returns; it never waits
// for queued work to be committed, and it deletes or moves nothing itself:
// the mount point, each child's move across units, the deletion of the
// emptied source and the final rename are outbox operations that the push
// and pull rounds carry out. The next pass, in this process, another one
// sharing the database or after a restart, goes on from the stored state:
//
//   creating   the new unit is made (or found again) under its lease
//   moving     the mount point is queued, the children move across
//   finishing  the empty source is deleted, the mount point gets the name
//   done, failed(reason)  final; never changed again
//
// Every state change is conditional on the row not having ended, so of two
// processes deciding one split exactly one wins; the loser reads the row.
// A stop undoes nothing: queued work, the unit and moved items stay.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/tables/split_rows.hpp>
#include <lockwren/sync/tables/split_state.hpp>

namespace lockwren::sync {

struct Engine;

inline constexpr std::string_view kSplitUnreadableText = "De toestand van deze afsplitsing is onleesbaar.";
inline constexpr std::string_view kSplitUnitNotMadeText =
    "De gedeelde map kon niet worden aangemaakt; alles blijft staan.";
inline constexpr std::string_view kSplitFolderGoneText = "De map bestaat niet meer; alles blijft staan.";

// Both saturate at 4,294,967,295.
struct SplitProgress {
  std::uint32_t moved = 0;  // former children recorded as landed in the new unit
  std::uint32_t total = 0;  // moved + the children still in the source
  bool operator==(const SplitProgress&) const = default;
};

struct SplitReport {
  SplitState state;                       // after the pass; a stopped split carries its reason
  bool changed = false;                   // the pass put work into the outbox
  std::optional<SplitProgress> progress;  // when the pass ends in moving
  bool operator==(const SplitReport&) const = default;
};

// One pass over the split. Storage and input/output errors end it with the
// error and leave the row as it was; errors that pass with time leave the
// state as it is; others stop the split with the text of its step.
// The token is looked at before each child moves: set, the pass ends
// there and the split goes on in a later pass.
boost::asio::awaitable<tl::expected<SplitReport, SyncError>> split_folder(std::shared_ptr<Engine> engine,
                                                                          SplitRow split, const CancelToken& cancel);

// Ends the split as failed with the reason, unless it already ended; then
// the state another process left is reported.
boost::asio::awaitable<tl::expected<SplitReport, SyncError>> stop_split(std::shared_ptr<Engine> engine,
                                                                        std::int64_t split_id, std::string reason);

// One pass over every unfinished split, in id order, each row read again
// just before its pass: true when a pass put work into the outbox. A row
// gone meanwhile is not_found; a row whose state text is none of the five
// gets its pass too, which stops it. The first error ends the round.
boost::asio::awaitable<tl::expected<bool, SyncError>> resume_splits(std::shared_ptr<Engine> engine,
                                                                    const CancelToken& cancel);

}  // namespace lockwren::sync
