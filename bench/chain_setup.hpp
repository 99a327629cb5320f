#pragma once
// A unit with many small files, made fast by another device of the account:
// blocks sent many at once, links committed on a view kept at the head.
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/chain_load.hpp>

#include "../sync/tests/other_device.hpp"

namespace lockwren::bench {

// The blocks sent many at once, without asking first whether the server
// holds them: every block here is new.
inline void put_blocks(client::Runtime& runtime, client::api::ServerApi& api, const sync::Uuid& unit,
                       const std::vector<core::SealedChunk>& blocks) {
  constexpr std::size_t kAtOnce = 16;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = next++; i < blocks.size() && !failed; i = next++) {
      if (!co_await api.put_block(unit, blocks[i].id, blocks[i].bytes)) failed = true;
    }
  };
  std::vector<std::future<void>> workers;
  for (std::size_t k = 0; k < kAtOnce; ++k) {
    workers.push_back(boost::asio::co_spawn(runtime.io_context(), worker(), boost::asio::use_future));
  }
  for (auto& w : workers) w.get();
  if (failed) throw std::runtime_error("block");
}

// files files "f<i>.txt" of content_of(i) in the device's unit, per_link in
// each link; their node ids in order. The device's view is kept at the head
// by an anchored load after each commit (one short page), so every link is
// offered once; on a stale view each commit would conflict and load the
// whole chain again.
inline std::vector<sync::Uuid> commit_many_files(client::Runtime& runtime, sync::test::OtherDevice& other,
                                                 std::size_t files, std::size_t per_link,
                                                 const std::function<core::Bytes(std::size_t)>& content_of) {
  namespace tree = client::tree;
  const sync::Uuid unit = other.view.folder_id;
  auto load = [&](std::optional<tree::ChainAnchor> anchor) {
    auto loaded = sync::test::run_task(
        runtime, tree::load_chain(std::move(anchor), tree::AskUser{}, *other.api, other.account, other.sink, unit));
    if (!loaded) throw std::runtime_error(client::client_error_text(loaded.error()));
    return std::move(*loaded);
  };
  std::map<std::uint64_t, tree::LinkHash> hashes;
  auto advance = [&](tree::LoadedChain loaded) {
    other.view = std::move(loaded.view);
    for (const tree::VerifiedLink& link : loaded.new_links) hashes[link.seq] = link.hash;
  };
  advance(load(std::nullopt));
  std::vector<sync::Uuid> nodes;
  constexpr std::size_t kFilesPerWave = 1'000;
  for (std::size_t wave = 0; wave < files; wave += kFilesPerWave) {
    std::vector<tree::NodeChange> changes;
    std::vector<core::SealedChunk> blocks;
    for (std::size_t i = wave; i < std::min(files, wave + kFilesPerWave); ++i) {
      changes.push_back(sync::test::seal_file(other, "f" + std::to_string(i) + ".txt", content_of(i), std::nullopt,
                                              64 * 1024,
                                              [&](core::SealedChunk block) { blocks.push_back(std::move(block)); }));
      nodes.push_back(changes.back().node_id);
    }
    put_blocks(runtime, *other.api, unit, blocks);
    for (std::size_t at = 0; at < changes.size(); at += per_link) {
      const auto first = changes.begin() + static_cast<std::ptrdiff_t>(at);
      std::vector<tree::NodeChange> link(first,
                                         first + static_cast<std::ptrdiff_t>(std::min(per_link, changes.size() - at)));
      auto head = sync::test::run_task(
          runtime, tree::commit_change(std::move(link), {}, *other.api, other.view, other.account, other.sink));
      if (!head) throw std::runtime_error(client::client_error_text(head.error().error));
      advance(load(tree::ChainAnchor{std::move(other.view), hashes}));
    }
  }
  return nodes;
}

}  // namespace lockwren::bench
