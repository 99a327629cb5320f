#pragma once
// Fetching one version of a file: its sealed blocks from the server, each
// checked against its id and opened, the plain bytes written to a temporary
// file beside the destination, the whole content's size and BLAKE3 hash
// checked, then one rename. On any failure the destination is untouched and
// the temporary file gone. A block that does not fit its id blocks the unit;
// content that does not open or add up marks the version damaged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/sync/base/cancel_token.hpp>
#include <lockwren/sync/base/log_targets.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/tables/node_rows.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kWriterLostText = "schrijver kwijt";
inline constexpr std::string_view kMetaUnreadableText =
    "De metadata van deze versie opent niet uit de lokale toestand; haal de map opnieuw op.";

struct FetchedVersion {
  NodeRow node;
  std::uint64_t size = 0;
  std::uint64_t seq = 0;
  std::uint32_t chunks = 0;  // blocks fetched
};

// Called after each written block with the bytes written so far and the size.
using FetchProgress = std::function<void(std::uint64_t written, std::uint64_t size)>;

// version absent: the node's current version.
boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> fetch_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    std::filesystem::path destination, const CancelToken& cancel, FetchProgress progress = {});

}  // namespace lockwren::sync
