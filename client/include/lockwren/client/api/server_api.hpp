#pragma once
// ServerApi: the server operations as the engine sees them, one request each
// (get_purged one per page). ApiClient carries them out over HTTP; the
// session wrapper adds the token and one refresh on "unauthorized". Slots in
// order: 0 list_folders, 1 get_folder, 2 get_changes, 3 create_folder,
// 4 append_change, 5 get_heads, 6 put_head, 7 has_block, 8 put_block,
// 9 get_block, 10 get_purged, ..., 23 server_url. The link, app-key,
// contact, device and re-authentication slots (11-22) are not built yet.
//
// Arguments are taken by value: a call may be awaited after its caller's
// temporaries are gone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/reply_envelopes.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::api {

using Uuid = wire::Uuid;
using BlockHash = core::ByteArray<32>;

// The genesis of a new folder; every field is sent.
struct NewFolderRequest {
  core::Bytes signed_change;
  core::Bytes payload;
  core::Bytes ring_blob;
  core::Bytes owner_grant;
  bool root = false;
};

struct CreatedFolder {
  Uuid folder_id{};
  FolderHead head;
  friend bool operator==(const CreatedFolder&, const CreatedFolder&) = default;
};

class ServerApi {
 public:
  virtual ~ServerApi() = default;

  virtual boost::asio::awaitable<ApiResult<std::vector<wire::FolderSummary>>> list_folders() = 0;
  virtual boost::asio::awaitable<ApiResult<wire::FolderInfo>> get_folder(Uuid folder) = 0;
  virtual boost::asio::awaitable<ApiResult<wire::ChangesPage>> get_changes(Uuid folder,
                                                                           std::uint64_t after,
                                                                           std::uint32_t limit) = 0;
  virtual boost::asio::awaitable<ApiResult<CreatedFolder>> create_folder(NewFolderRequest request) = 0;
  virtual boost::asio::awaitable<ApiResult<FolderHead>> append_change(
      Uuid folder, core::Bytes signed_change, std::optional<core::Bytes> payload,
      std::optional<core::Bytes> ring_blob) = 0;
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::HeadEntry>>> get_heads(Uuid folder) = 0;
  virtual boost::asio::awaitable<ApiResult<void>> put_head(Uuid folder, core::Bytes signed_head) = 0;

  // True for 2xx, false for 404; any other status is its status error.
  virtual boost::asio::awaitable<ApiResult<bool>> has_block(Uuid folder, BlockHash hash) = 0;
  virtual boost::asio::awaitable<ApiResult<void>> put_block(Uuid folder, BlockHash hash,
                                                            core::Bytes content) = 0;
  virtual boost::asio::awaitable<ApiResult<core::Bytes>> get_block(Uuid folder, BlockHash hash) = 0;
  virtual boost::asio::awaitable<ApiResult<std::vector<wire::get_purged::Row>>> get_purged(
      Uuid folder) = 0;

  virtual std::string server_url() const = 0;
};

}  // namespace lockwren::client::api
