// A fetch whose block has the right id but was sealed under another node key
// (a faulty writer): the block-opening job reports that it does not open,
// which is damage to the version, not a failure of the local disk, and
// nothing reaches the destination.
#include <lockwren/sync/pull/fetch.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <lockwren/client/tree/commits.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/sync/tables/version_rows.hpp>

#include "pull_fixture.hpp"

namespace lockwren::sync::test::fetch_unopened_block_test {
namespace {

class FetchUnopenedBlockTest : public PullFixture {
 protected:
  // A one-chunk file whose block is sealed under a key other than its own.
  Uuid commit_misseal(const core::Bytes& content) {
    client::tree::NodeChange change;
    change.node_id = core::system_random().array<16>();
    change.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
    const core::Key32 other(core::system_random().array<32>());
    change.meta.kind = core::NodeKind::File;
    change.meta.name = "verkeerd.bin";
    change.meta.parent = a_.view.root_node;
    change.meta.size = content.size();
    change.meta.chunk_size = kChunk;
    change.meta.content_hash = core::primitives::blake3(content);
    auto sealed = core::seal_chunk(other, change.node_id, content);
    if (!sealed) throw std::runtime_error("seal");
    if (!run_task(runtime_, client::tree::ensure_block(*a_.api, *sealed, unit_))) throw std::runtime_error("block");
    change.meta.chunks.push_back({sealed->id, static_cast<std::uint32_t>(content.size())});
    change.chunk_ids.push_back(sealed->id);
    const Uuid id = change.node_id;
    std::vector<client::tree::NodeChange> changes;
    changes.push_back(std::move(change));
    auto head = run_task(runtime_,
                         client::tree::commit_change(std::move(changes), {}, *a_.api, a_.view, a_.account, a_.sink));
    if (!head) throw std::runtime_error(client::client_error_text(head.error().error));
    return id;
  }
};

TEST_F(FetchUnopenedBlockTest, ABlockThatDoesNotOpenIsDamageAndWritesNothing) {
  const Uuid id = commit_misseal(content_of(5'000, 9));
  ASSERT_TRUE(run_task(runtime_, refresh_folder_list(engine_)));
  ASSERT_EQ(pull().status, FolderStatus{});

  const auto dir = setup_.folder_root();
  std::filesystem::create_directories(dir);
  {
    std::ofstream old(dir / "doel", std::ios::binary);
    old << "oud";
  }
  CancelToken cancel;
  auto fetched = run_task(runtime_, fetch_content(engine_, unit_, id, std::nullopt, dir / "doel", cancel));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(sync_error_kind(fetched.error()), "corrupt");
  std::ifstream in(dir / "doel", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "oud");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    entries += entry.path().filename() == "doel" ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "no temporary file is left behind";
  EXPECT_EQ(folder_row_status(row()), FolderStatus{}) << "damage is no tamper block";
}

}  // namespace
}  // namespace lockwren::sync::test::fetch_unopened_block_test
