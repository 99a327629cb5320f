#pragma once
// A unit made on the loopback server and loaded into an engine's store the
// way a push or commit finds it: listed through the folder list and pulled
// once, its round's lease let go.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "engine_setup.hpp"
#include "other_device.hpp"

namespace lockwren::sync::test {

struct LoadedFolder {
  Uuid unit{};
  Uuid root{};  // the unit's root node
};

enum class FolderLoad {
  listed,  // in the engine's folder list only
  pulled,  // listed and pulled once
};

// Lists the unit in the engine and, when asked, pulls it once; the text of
// the step that failed.
inline tl::expected<void, std::string> load_folder(client::Runtime& runtime, const std::shared_ptr<Engine>& engine,
                                                   const Uuid& unit, FolderLoad load = FolderLoad::pulled) {
  auto listed = run_task(runtime, refresh_folder_list(engine));
  if (!listed) return tl::unexpected("folder list: " + sync_error_text(listed.error()));
  if (load == FolderLoad::listed) return {};
  auto pulled = run_task(runtime, pull_unit(engine, unit, PullOptions{true, false, false}));
  if (!pulled) return tl::unexpected("pull: " + sync_error_text(pulled.error()));
  return {};
}

// A new unit this account makes through api (its root folder when root is
// set), then loaded into the engine; view, when given, takes the unit's view.
inline tl::expected<LoadedFolder, std::string> create_loaded_folder(
    client::Runtime& runtime, const std::shared_ptr<Engine>& engine, client::api::ServerApi& api,
    client::tree::AccountContext& account, client::tree::NoticeSink& sink, const std::string& name,
    FolderLoad load = FolderLoad::pulled, bool root = false, client::tree::UnitView* view = nullptr) {
  auto created = run_task(runtime, client::tree::create_new_folder(api, account, sink, name, root));
  if (!created) return tl::unexpected("create: " + client::client_error_text(created.error()));
  if (!created->root_node) return tl::unexpected(std::string("create: no root node"));
  const LoadedFolder folder{created->folder_id, *created->root_node};
  if (view) *view = std::move(*created);
  if (auto loaded = load_folder(runtime, engine, folder.unit, load); !loaded) return tl::unexpected(loaded.error());
  return folder;
}

// A new unit of the engine's own account and device.
inline tl::expected<LoadedFolder, std::string> own_loaded_folder(client::Runtime& runtime,
                                                                 const std::shared_ptr<Engine>& engine,
                                                                 const std::string& name,
                                                                 FolderLoad load = FolderLoad::pulled) {
  RefusingSink sink;
  return create_loaded_folder(runtime, engine, *engine->api, engine->trust.value.account, sink, name, load);
}

// A new unit the other device makes and keeps as its view.
inline tl::expected<LoadedFolder, std::string> other_loaded_folder(client::Runtime& runtime,
                                                                   const std::shared_ptr<Engine>& engine,
                                                                   OtherDevice& other, const std::string& name,
                                                                   FolderLoad load = FolderLoad::pulled,
                                                                   bool root = false) {
  return create_loaded_folder(runtime, engine, *other.api, other.account, other.sink, name, load, root, &other.view);
}

// A test with an engine signed in on a loopback server of its own.
class OwnEngineTest : public ::testing::Test {
 protected:
  void open_engine() {
    auto opened = setup_.open(runtime_);
    ASSERT_TRUE(opened);
    engine_ = *opened;
  }

  client::Runtime runtime_;
  EngineSetup setup_;
  std::shared_ptr<Engine> engine_;
};

// The same with one unit loaded in the engine, its ids in unit_ and root_.
class LoadedFolderTest : public OwnEngineTest {
 protected:
  // The unit one of the helpers above made and loaded.
  void keep_folder(const tl::expected<LoadedFolder, std::string>& folder) {
    ASSERT_TRUE(folder) << folder.error();
    unit_ = folder->unit;
    root_ = folder->root;
  }
  // The engine opened, with a new unit of its own account and device.
  void open_with_own_folder(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    ASSERT_NO_FATAL_FAILURE(keep_folder(own_loaded_folder(runtime_, engine_, name)));
  }

  Uuid unit_{};
  Uuid root_{};
};

}  // namespace lockwren::sync::test
