// Folder chains against the real loopback server: genesis, content commits
// with re-keyed blocks, loads on both roads, sharing and rotation, and the
// answers of a busy or forgetful server.
#include <lockwren/client/tree/chain_load.hpp>
#include <lockwren/client/tree/chain_requests.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>

#include <gtest/gtest.h>

#include "chain_server.hpp"
#include "chain_support.hpp"

namespace lockwren::client::tree {
namespace {

using namespace testing;

constexpr std::size_t kFileSize = 10 * 1024 * 1024;
constexpr std::uint32_t kChunkSize = 4 * 1024 * 1024;

core::Bytes file_bytes() {
  core::Bytes bytes(kFileSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return bytes;
}

// A 10 MiB file in three chunks whose blocks are on the server, marked to
// get a fresh node key when it is committed.
NodeChange upload_file(ChainServer& server, Device& device, const UnitView& view,
                       const core::Bytes& content) {
  NodeChange change;
  change.node_id = core::system_random().array<16>();
  change.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
  change.rekey = true;
  change.meta.kind = core::NodeKind::File;
  change.meta.name = "verslag.pdf";
  change.meta.parent = view.root_node;
  change.meta.size = content.size();
  change.meta.chunk_size = kChunkSize;
  change.meta.content_hash = core::primitives::blake3(content);
  for (std::size_t at = 0; at < content.size(); at += kChunkSize) {
    const std::size_t length = std::min<std::size_t>(kChunkSize, content.size() - at);
    auto sealed = core::seal_chunk(*change.node_key, change.node_id,
                                   core::ByteView(content).subspan(at, length));
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(server.run(ensure_block(*device.api, *sealed, view.folder_id)));
    change.meta.chunks.push_back({sealed->id, static_cast<std::uint32_t>(length)});
    change.chunk_ids.push_back(sealed->id);
  }
  return change;
}

core::Bytes read_file(ChainServer& server, Device& device, const UnitView& view,
                      const NodeRecord& file) {
  core::Bytes content;
  for (const core::ChunkRef& chunk : file.meta.chunks) {
    auto block = server.run(device.api->get_block(view.folder_id, chunk.id));
    EXPECT_TRUE(block);
    if (!block) return {};
    auto plain = core::open_chunk(*file.node_key, file.node_id, chunk, *block);
    EXPECT_TRUE(plain) << plain.error();
    if (!plain) return {};
    content.insert(content.end(), plain->data(), plain->data() + plain->size());
  }
  return content;
}

std::size_t api_requests(ts::ServerDriver& driver) {
  std::size_t count = 0;
  for (const auto& entry : driver.request_log()) {
    if (entry["path"].get<std::string>().starts_with("/api/")) ++count;
  }
  return count;
}

TEST(ChainEndToEnd, TwoDevicesOfOneAccountShareTheRootFolderOnBothRoads) {
  ChainServer server;
  Device a = server.enrol("anna@voorbeeld.nl");
  RecordingSink sink_a;
  auto created = server.run(create_new_folder(*a.api, a.account, sink_a, "Lockwren", true));
  ASSERT_TRUE(created) << created.error();
  UnitView view = std::move(*created);
  ASSERT_TRUE(view.root_node);
  EXPECT_EQ(view.nodes.at(*view.root_node).meta.name, "Lockwren");
  EXPECT_EQ(view.state.anchor_seq, 2u) << "genesis, then the root folder node";

  const core::Bytes content = file_bytes();
  NodeChange file = upload_file(server, a, view, content);
  const NodeId file_id = file.node_id;
  const auto old_key = file.node_key;
  std::vector<NodeChange> changes;
  changes.push_back(std::move(file));
  auto head = server.run(commit_change(std::move(changes), {}, *a.api, view, a.account, sink_a));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->seq, 3u);
  EXPECT_EQ(a.account.known_heads.at(view.folder_id), (KnownHead{head->seq, head->hash}));

  Device b = server.second_device(a);
  RecordingSink sink_b;
  auto full = server.run(load_chain(std::nullopt, DeferConfirmation{}, *b.api, b.account, sink_b,
                                    view.folder_id));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->new_links.size(), 3u);
  ASSERT_TRUE(full->my_grant);
  const NodeRecord& seen = full->view.nodes.at(file_id);
  EXPECT_EQ(seen.meta.name, "verslag.pdf");
  EXPECT_EQ(seen.meta.chunks.size(), 3u);
  EXPECT_NE(*seen.node_key, *old_key) << "the commit gave the file a fresh node key";
  EXPECT_EQ(read_file(server, b, full->view, seen), content);

  ChainAnchor anchor{full->view, link_hash_index(full->new_links).hashes};
  server.driver().clear_request_log();
  auto again = server.run(load_chain(std::move(anchor), DeferConfirmation{}, *b.api, b.account,
                                     sink_b, view.folder_id));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->new_links.empty());
  EXPECT_FALSE(again->my_grant);
  EXPECT_EQ(api_requests(server.driver()), 3u) << "heads, folder record, purged list";
  EXPECT_EQ(read_file(server, b, again->view, again->view.nodes.at(file_id)), content);
}

}  // namespace
}  // namespace lockwren::client::tree
