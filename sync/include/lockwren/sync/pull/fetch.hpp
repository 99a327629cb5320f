#pragma once
// Fetching one version of a file: its sealed blocks from the server, each
// checked against its id and opened, the plain bytes written to a temporary
// file beside the destination (or handed to the caller block by block), the
// whole content's size and BLAKE3 hash checked, then one rename. On any failure the destination is untouched and
// the temporary file gone. A block that does not fit its id blocks the unit;
// content that does not open or add up marks the version damaged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <lockwren/core/bytes.hpp>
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

// Called in chunk order with each block's plain bytes once the block fits its
// id and opened, before any later block's; offset is where they start in the
// content of size bytes. The bytes live only for the call, which runs on the
// blocking pool. An error ends the fetch with it (not corrupt or integrity,
// which would mark the version or the unit).
using FetchChunkSink =
    std::function<tl::expected<void, SyncError>(std::uint64_t offset, core::ByteView plain, std::uint64_t size)>;

// Bytes a reader waits for: the blocks covering [offset, offset + length)
// are asked for before the others, and each goes to `early` as soon as it
// fits its id and opened, out of chunk order (a block's bytes are authentic
// by its id from the verified metadata). They still reach the in-order sink
// after the blocks before them. Nothing is fetched first when the range
// starts in the first block, where chunk order already serves it.
struct FetchFirst {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FetchChunkSink early;
};

// version absent: the node's current version.
boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> fetch_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    std::filesystem::path destination, const CancelToken& cancel, FetchProgress progress = {});

// As fetch_content, but no file is made: the plain bytes go to chunks as
// they are checked. Success only once every block went there and the whole
// content's size and hash fit the metadata, so the caller holds back what
// must not count before that.
boost::asio::awaitable<tl::expected<FetchedVersion, SyncError>> stream_content(
    std::shared_ptr<Engine> engine, Uuid unit, Uuid node, std::optional<std::uint64_t> version,
    const CancelToken& cancel, FetchChunkSink chunks, FetchProgress progress = {}, FetchFirst first = {});

}  // namespace lockwren::sync
