// New local items become outbox work and placeholders, over the model and a
// real engine on the loopback server.
#include <lockwren/provider/local_changes.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <lockwren/platform/cf/free_memory.hpp>
#include <lockwren/provider/engine_calls.hpp>
#include <lockwren/provider/provider_round.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include "forwarding_fs.hpp"
#include "local_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using Tag = LocalChange::Tag;
constexpr std::uint8_t kCreateFile = static_cast<std::uint8_t>(sync::OpKind::CreateFile);
constexpr std::uint8_t kCreateFolder = static_cast<std::uint8_t>(sync::OpKind::CreateFolder);
constexpr std::uint8_t kRename = static_cast<std::uint8_t>(sync::OpKind::Rename);

class LocalChangesTest : public LocalFixture {
 protected:
  // Every conversion of path is turned away as in use, as while another
  // program holds it open.
  void hold_open_for_conversion(const std::string& path) {
    faulty_->before = [this, full = abs(path)](std::string_view call, const std::string& at,
                                               std::uint32_t) -> std::optional<cf::HResult> {
      if (call == "open_with_oplock" && at == full) return cf::kErrorSharingViolation;
      return std::nullopt;
    };
  }

  // A new folder "Map" queued; the server then holds each pull of changes
  // back, so that a push stays between its commit and its pull for a while.
  void queue_map_and_slow_pulls() {
    ASSERT_TRUE(shell_->create_folder("Map"));
    change(Tag::new_folder, "Map");
    ASSERT_EQ(open_work().size(), 1U);
    setup_.server().driver().control(
        "/_test/faults",
        {{"method", "GET"}, {"path", "/api/v1/folders/*/changes"}, {"action", "delay_ms"}, {"delay_ms", 1500}});
  }
  // Whether the open work (the folder's creation) was committed within 10 s.
  bool wait_until_committed() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!open_work().empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return open_work().empty();
  }
  static constexpr const char* kMapFiles[] = {"Map/a.txt", "Map/b.txt"};
  void burst_of_map_files() {
    std::vector<LocalChange> burst;
    for (const char* name : kMapFiles) {
      ASSERT_TRUE(shell_->create_file(name, bytes_of(name)));
      burst.push_back(LocalChange{Tag::new_file, name});
    }
    handle_local_changes(*state_, burst);
  }
  // Both files queued once in the burst, placed, and then on the server.
  void expect_map_files_queued_and_sent() {
    EXPECT_TRUE(retry_paths().empty());
    const auto work = open_work();
    ASSERT_EQ(work.size(), 2U);
    EXPECT_EQ(work[0].kind, kCreateFile);
    for (const char* name : kMapFiles) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(shell_->state(name)->placeholder);
    }
    push_and_pull();
    auto map = identity_at("Map");
    ASSERT_TRUE(map);
    auto inside = facade_->list_children(map->key);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->size(), 2U);
  }
};

TEST_F(LocalChangesTest, AFileInANewFolderReportedFirstRecordsTheFolderAndTheFileOnce) {
  ASSERT_TRUE(shell_->create_folder("Map"));
  ASSERT_TRUE(shell_->create_file("Map/brief.txt", bytes_of("beste")));
  change(Tag::new_file, "Map/brief.txt");
  change(Tag::new_folder, "Map");
  change(Tag::new_file, "Map/brief.txt");

  const auto work = open_work();
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[0].kind, kCreateFolder);
  EXPECT_EQ(work[1].kind, kCreateFile);
  auto folder = identity_at("Map");
  auto file = identity_at("Map/brief.txt");
  ASSERT_TRUE(folder && file);
  EXPECT_EQ(folder->key, work[0].item_key);
  EXPECT_EQ(file->key, work[1].item_key);
  EXPECT_EQ(file->version, 0u);
  EXPECT_TRUE(shell_->state("Map/brief.txt")->in_sync);
  EXPECT_EQ(resolve_path_key(*state_, "Map/brief.txt"), file->key);
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.units_to_send; }),
            std::set<std::string>{unit_key()});
  // The pushed file carries what was on disk.
  push_and_pull();
  auto item = facade_->item_view(file->key).value();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, 5u);
}

// The watcher's burst: new files are queued together through the engine's
// batch intake, each once and in the order of the changes. A new folder
// among them is queued after the files before it and before its child, and
// a change that is not a new file first queues the files waiting.
TEST_F(LocalChangesTest, ABurstOfNewFilesIsQueuedOnceEachInOrderInFewBatches) {
  constexpr int kFiles = 30;
  const auto name_of = [](int i) { return "nieuw-" + std::to_string(i) + ".txt"; };
  std::vector<LocalChange> burst;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(shell_->create_file(name_of(i), bytes_of("inhoud " + std::to_string(i))));
    burst.push_back({Tag::new_file, name_of(i)});
  }
  ASSERT_TRUE(shell_->create_folder("Map"));
  ASSERT_TRUE(shell_->create_file("Map/brief.txt", bytes_of("beste")));
  burst.insert(burst.begin() + 10, LocalChange{Tag::new_folder, "Map"});
  // Reported again while it waits in the batch (the folder took it along)...
  burst.push_back({Tag::new_file, "Map/brief.txt"});
  burst.insert(burst.begin() + 25, LocalChange{Tag::new_file, name_of(20)});
  // ...and once it is a placeholder already.
  burst.push_back({Tag::changed, name_of(3)});
  const auto batches = [&] {
    return state_->with_inner([](ProviderInner& inner) { return inner.new_file_batches_queued; });
  };
  const auto before = batches();

  handle_local_changes(*state_, std::span<const LocalChange>(burst));

  std::vector<std::string> order;
  for (int i = 0; i < 10; ++i) order.push_back(name_of(i));
  order.push_back("Map");
  order.push_back("Map/brief.txt");
  for (int i = 10; i < kFiles; ++i) order.push_back(name_of(i));
  const auto work = open_work();
  ASSERT_EQ(work.size(), order.size());
  std::set<std::string> keys;
  for (std::size_t k = 0; k < order.size(); ++k) {
    SCOPED_TRACE(order[k]);
    EXPECT_EQ(work[k].kind, order[k] == "Map" ? kCreateFolder : kCreateFile);
    const auto identity = identity_at(order[k]);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->key, work[k].item_key);
    EXPECT_TRUE(shell_->state(order[k])->in_sync);
    keys.insert(work[k].item_key);
  }
  EXPECT_EQ(keys.size(), order.size());
  // Once before the folder, once at the end of the burst.
  EXPECT_EQ(batches() - before, 2u);
  EXPECT_TRUE(retry_paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir_));
  // Everything reaches the server in one push.
  push_and_pull();
  EXPECT_TRUE(open_work().empty());
  EXPECT_EQ(facade_->item_view(identity_at(name_of(29))->key).value()->size, 9u);
}

// More new files than one batch: batches go on their way while the burst
// goes on, and still each file is queued once, in order, and placed. A
// slow copy holds the second batch back while the third is ready; a file
// reported again while its batch is on its way is not queued again.
TEST_F(LocalChangesTest, ABurstOfManyBatchesIsQueuedOnceEachInOrder) {
  constexpr int kFiles = 400;
  const auto name_of = [](int i) { return "veel-" + std::to_string(i) + ".txt"; };
  std::vector<LocalChange> burst;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(shell_->create_file(name_of(i), bytes_of("inhoud " + std::to_string(i))));
    burst.push_back({Tag::new_file, name_of(i)});
  }
  // Right after the third batch went: it waits for the second's turn.
  burst.insert(burst.begin() + 384, LocalChange{Tag::new_file, name_of(300)});
  burst.insert(burst.begin() + 385, LocalChange{Tag::changed, name_of(301)});
  std::atomic<bool> slowed{false};
  faulty_->before = [&, slow = abs(name_of(128)), refused = abs(name_of(150))](
                        std::string_view call, const std::string& at, std::uint32_t arg) -> std::optional<cf::HResult> {
    if (call == "create_file" && at == slow && arg == cf::kFileGenericRead && !slowed.exchange(true)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (call == "open_with_oplock" && at == refused) return cf::kErrorSharingViolation;
    return std::nullopt;
  };

  handle_local_changes(*state_, std::span<const LocalChange>(burst));

  EXPECT_TRUE(slowed.load());
  const auto work = open_work();
  ASSERT_EQ(work.size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> keys;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(name_of(i));
    EXPECT_EQ(work[i].kind, kCreateFile);
    keys.insert(work[i].item_key);
    if (i == 150) continue;
    const auto identity = identity_at(name_of(i));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->key, work[i].item_key);
    EXPECT_TRUE(shell_->state(name_of(i))->in_sync);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kFiles));
  EXPECT_FALSE(shell_->state(name_of(150))->placeholder);
  EXPECT_EQ(retry_paths(), std::set<std::string>{name_of(150)});
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir_));
}

// A new folder goes out with the children its burst met, not alone ahead of
// them: while its push is on its way, the engine turns its children away.
TEST_F(LocalChangesTest, ANewFoldersPushWaitsForTheChildrenItsBurstMet) {
  ASSERT_TRUE(shell_->create_folder("Map"));
  std::vector<LocalChange> burst{{Tag::new_folder, "Map"}};
  for (int i = 0; i < 20; ++i) {
    const std::string path = "Map/kind-" + std::to_string(i) + ".txt";
    ASSERT_TRUE(shell_->create_file(path, bytes_of("inhoud")));
    burst.push_back({Tag::new_file, path});
  }
  // Rounds send meanwhile, as they do during a burst.
  std::atomic<bool> handled{false};
  std::thread rounds([&] {
    while (!handled.load()) {
      send_units(*state_, {});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  handle_local_changes(*state_, std::span<const LocalChange>(burst));
  handled.store(true);
  rounds.join();
  EXPECT_TRUE(retry_paths().empty()) << "children turned away as busy";
  send_units(*state_, {});
  EXPECT_TRUE(open_work().empty());
  EXPECT_TRUE(identity_at("Map/kind-19.txt"));
}

// New files looked at again in a later round (the engine turned them away
// while their new folder was on its way) are queued together, in order.
TEST_F(LocalChangesTest, NewFilesLookedAtAgainAreQueuedInOneBatch) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("later-" + std::to_string(i) + ".txt");
    ASSERT_TRUE(shell_->create_file(names.back(), bytes_of("later")));
    state_->add_retry_path(names.back());
  }
  const auto batches = [&] {
    return state_->with_inner([](ProviderInner& inner) { return inner.new_file_batches_queued; });
  };
  const auto before = batches();
  local_pass(*state_);
  EXPECT_EQ(batches() - before, 1u);
  const auto work = open_work();
  ASSERT_EQ(work.size(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(work[k].kind, kCreateFile);
    EXPECT_EQ(identity_at(names[k])->key, work[k].item_key) << names[k];
  }
  EXPECT_TRUE(retry_paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir_));
}

TEST_F(LocalChangesTest, ANewFileInAFolderThisAccountMayOnlyReadStaysAPlainFile) {
  make_read_only();
  ASSERT_TRUE(shell_->create_file("lees.txt", bytes_of("x")));
  change(Tag::new_file, "lees.txt");
  EXPECT_TRUE(open_work().empty());
  EXPECT_FALSE(shell_->state("lees.txt")->placeholder);
  EXPECT_EQ(notices(), std::vector<std::uint8_t>{kNoticeReadOnly});
  EXPECT_TRUE(retry_paths().empty());
}

TEST_F(LocalChangesTest, ANewFolderNamedAsAnUnshownRemoteFolderBecomesItsPlaceholder) {
  const auto remote = remote_folder(root_key_, "Foto's");
  ASSERT_TRUE(shell_->create_folder("Foto's"));
  ASSERT_TRUE(shell_->create_file("Foto's/strand.jpg", bytes_of("zand")));
  change(Tag::new_folder, "Foto's");

  auto folder = identity_at("Foto's");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (ItemIdentity{remote.key, remote.version}));
  const auto work = open_work();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].kind, kCreateFile);
  EXPECT_EQ(facade_->item_view(work[0].item_key).value()->parent_key, remote.key);
  EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.retry_keys; }),
            std::set<std::string>{remote.key});
}

// A new item whose name the index already shows in that folder takes the
// shown node over instead of queueing a second one.
TEST_F(LocalChangesTest, ANewItemNamedAsAShownItemTakesItsIdentity) {
  struct Row {
    const char* name;
    bool is_folder;
    const char* content;
  };
  const Row rows[] = {{"Map", true, ""}, {"zelfde.txt", false, "ongewijzigd"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto item = row.is_folder ? remote_folder(root_key_, row.name)
                                    : remote_file(root_key_, row.name, row.content);
    ASSERT_TRUE(insert_record(*state_, record_from_item(item, root_key_, item.name)));
    if (row.is_folder) {
      ASSERT_TRUE(shell_->create_folder(row.name));
      ASSERT_TRUE(shell_->create_file(std::string(row.name) + "/binnen.txt", bytes_of("niet bekeken")));
    } else {
      ASSERT_TRUE(shell_->create_file(row.name, bytes_of(row.content)));
    }
    change(row.is_folder ? Tag::new_folder : Tag::new_file, row.name);
    EXPECT_EQ(identity_at(row.name), (ItemIdentity{item.key, item.version}));
    EXPECT_TRUE(shell_->state(row.name)->in_sync);
    EXPECT_TRUE(open_work().empty());
    EXPECT_FALSE(shell_->state(std::string(row.name) + "/binnen.txt").has_value() &&
                 shell_->state(std::string(row.name) + "/binnen.txt")->placeholder);
  }
}

// The content comparison decides whether a new file takes an unshown remote
// file of the same name over; declined, the file is queued as new.
TEST_F(LocalChangesTest, ANewFileNamedAsAnUnshownRemoteFileIsAdoptedOnlyWhenTheComparisonSaysSo) {
  struct Row {
    const char* name;
    bool adopts;
  };
  const Row rows[] = {{"gelijk.txt", true}, {"ongelijk.txt", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto remote = remote_file(root_key_, row.name, "inhoud");
    std::vector<std::string> asked;
    hooks_->adopt_local_file = [&](ProviderState&, const ffi::ItemRecord& child, const std::string& path) {
      asked.push_back(child.key + " " + path);
      return row.adopts;
    };
    ASSERT_TRUE(shell_->create_file(row.name, bytes_of("inhoud")));
    change(Tag::new_file, row.name);
    EXPECT_EQ(asked, std::vector<std::string>{remote.key + " " + row.name});
    const auto work = open_work();
    if (row.adopts) {
      EXPECT_TRUE(work.empty());
      EXPECT_EQ(state_->with_inner([](ProviderInner& inner) { return inner.retry_keys; }).count(remote.key), 1u);
    } else {
      ASSERT_EQ(work.size(), 1u);
      EXPECT_EQ(work[0].kind, kCreateFile);
      EXPECT_EQ(identity_at(row.name), (ItemIdentity{work[0].item_key, 0}));
    }
    push_and_pull();
  }
}

// Each new file in a folder of many new files does not list all the others
// again: the engine's listing is taken about once a second, so the cost per
// file does not grow with the folder.
TEST_F(LocalChangesTest, ManyNewFilesInOneFolderListTheFolderAboutOnceASecond) {
  ASSERT_TRUE(shell_->create_folder("Veel"));
  change(Tag::new_folder, "Veel");
  const auto listings = [&] {
    return state_->with_inner([](ProviderInner& inner) { return inner.child_listings_made; });
  };
  const auto before = listings();
  constexpr int kFiles = 120;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "Veel/nieuw-" + std::to_string(i) + ".dat";
    ASSERT_TRUE(shell_->create_file(path, bytes_of("inhoud " + std::to_string(i))));
    change(Tag::new_file, path);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(open_work().size(), kFiles + 1u);
  for (int i = 0; i < kFiles; i += 17) EXPECT_TRUE(shell_->state("Veel/nieuw-" + std::to_string(i) + ".dat")->in_sync);
  const auto made = listings() - before;
  EXPECT_LE(made, 2u + static_cast<std::uint64_t>(seconds.count())) << "in " << seconds.count() << " s";
  EXPECT_LT(made, static_cast<std::uint64_t>(kFiles));
}

// The listing may hold a whole folder: a return of free memory drops it once
// it can no longer stand in for a new one, and keeps it until then.
TEST_F(LocalChangesTest, AReturnOfFreeMemoryDropsTheChildListingOnceItIsStale) {
  const auto kept = [&] {
    return state_->with_inner([](ProviderInner& inner) { return inner.child_listing.has_value(); });
  };
  ASSERT_TRUE(shell_->create_file("een.txt", bytes_of("een")));
  change(Tag::new_file, "een.txt");
  ASSERT_TRUE(kept());
  ASSERT_TRUE(platform::cf::return_free_memory());
  EXPECT_TRUE(kept()) << "still fresh";
  std::this_thread::sleep_for(ProviderInner::ChildListing::kReuse + std::chrono::milliseconds(100));
  ASSERT_TRUE(platform::cf::return_free_memory());
  EXPECT_FALSE(kept());
}

// A listing stands in for a new one only while the changes feed has not
// moved: a remote file that arrived since is still taken over.
TEST_F(LocalChangesTest, ARemoteFileArrivingAfterTheLastListingIsStillTakenOver) {
  std::vector<std::string> asked;
  hooks_->adopt_local_file = [&](ProviderState&, const ffi::ItemRecord& child, const std::string& path) {
    asked.push_back(child.key + " " + path);
    return true;
  };
  ASSERT_TRUE(shell_->create_file("eerst.txt", bytes_of("a")));
  change(Tag::new_file, "eerst.txt");
  const auto remote = remote_file(root_key_, "later.txt", "inhoud");
  ASSERT_TRUE(shell_->create_file("later.txt", bytes_of("inhoud")));
  change(Tag::new_file, "later.txt");
  EXPECT_EQ(asked, std::vector<std::string>{remote.key + " later.txt"});
}

TEST_F(LocalChangesTest, AFileHeldOpenForWritingIsLookedAtAgainLater) {
  ASSERT_TRUE(shell_->create_file("bezig.txt", bytes_of("half")));
  auto hold = shell_->hold_open("bezig.txt", cf::kFileGenericWrite, 0);
  ASSERT_TRUE(hold);
  change(Tag::new_file, "bezig.txt");
  EXPECT_TRUE(open_work().empty());
  EXPECT_FALSE(shell_->state("bezig.txt")->placeholder);
  EXPECT_EQ(retry_paths(), std::set<std::string>{"bezig.txt"});
}

// Withdrawn, the creation of a file nobody keeps never reaches the server.
TEST_F(LocalChangesTest, AFileGoneBeforeItsConversionWithdrawsItsQueuedCreation) {
  ASSERT_TRUE(shell_->create_file("kort.txt", bytes_of("even")));
  const auto tmp = state_->next_temp_path();
  auto stamp = fs_->copy_to_temp("kort.txt", tmp);
  ASSERT_TRUE(stamp);
  auto created = facade_->queue_new_file(root_key_, "kort.txt", tmp.string(), true);
  ASSERT_TRUE(created);
  ASSERT_TRUE(shell_->remove("kort.txt"));

  place_new_file(*state_, "kort.txt", root_key_, *created, *stamp);
  EXPECT_TRUE(open_work().empty());
  EXPECT_FALSE(indexed(created->item.key));
  EXPECT_TRUE(retry_paths().empty());
  push_and_pull();
  auto children = facade_->list_children(root_key_);
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->empty());
}

// So is that of a folder removed right after it was made (`mkdir` and
// `rm -r` at once), gone once its creation was queued.
TEST_F(LocalChangesTest, AFolderGoneBeforeItsConversionWithdrawsItsQueuedCreation) {
  ASSERT_TRUE(shell_->create_folder("Nieuw"));
  faulty_->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (call == "open_with_oplock" && path == abs("Nieuw") && !open_work().empty()) {
      EXPECT_TRUE(shell_->remove("Nieuw"));
    }
    return std::nullopt;
  };
  change(Tag::new_folder, "Nieuw");
  faulty_->before = nullptr;
  EXPECT_FALSE(shell_->state("Nieuw"));
  EXPECT_TRUE(open_work().empty());
  EXPECT_TRUE(
      state_->with_inner([](ProviderInner& inner) { return inner.index->children_of(inner.index->root_key); }).empty());
  push_and_pull();
  auto children = facade_->list_children(root_key_);
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->empty());
}

// `mkdir` and `rm -rf` at once: the removal holds the folder open while its
// conversion is tried, so that waits for another look, and no callback tells
// of the removal that follows. That look withdraws the creation, or deletes
// the item once it landed; a file goes the same way.
TEST_F(LocalChangesTest, ANewItemRemovedWhileItsConversionWaitsStaysOffTheServer) {
  struct Case {
    const char* name;
    bool folder;
    bool landed;      // pushed before the removal
    bool busy_again;  // the look after is turned away too
  };
  for (const Case& c : {Case{"map", true, false, false}, Case{"map aangekomen", true, true, false},
                        Case{"map weer bezig", true, false, true}, Case{"bestand", false, false, false},
                        Case{"bestand aangekomen", false, true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("Nieuw ") + c.name;
    ASSERT_TRUE(c.folder ? shell_->create_folder(path) : shell_->create_file(path, bytes_of("kort")));
    hold_open_for_conversion(path);
    change(c.folder ? Tag::new_folder : Tag::new_file, path);
    ASSERT_EQ(retry_paths(), std::set<std::string>{path});
    if (c.busy_again) {
      local_pass(*state_);
      ASSERT_EQ(retry_paths(), std::set<std::string>{path});
    }
    faulty_->before = nullptr;
    ASSERT_EQ(open_work().size(), 1U);
    const std::string key = open_work()[0].item_key;
    if (c.landed) push_and_pull();
    ASSERT_TRUE(shell_->remove(path));

    local_pass(*state_);
    EXPECT_TRUE(retry_paths().empty());
    EXPECT_FALSE(indexed(key));
    push_and_pull();
    EXPECT_TRUE(open_work().empty());
    auto children = facade_->list_children(root_key_);
    ASSERT_TRUE(children);
    EXPECT_TRUE(children->empty());
  }
}

// Sent with the folder's creation, a push commits it and then pulls what it
// committed; until then the engine turns the folder's new children away as
// busy. A burst meanwhile queues them once that push has ended, not in a
// later round from new copies.
TEST_F(LocalChangesTest, NewFilesInAFolderWhosePushIsEndingAreQueuedOnceItEnds) {
  ASSERT_NO_FATAL_FAILURE(queue_map_and_slow_pulls());
  auto pushed = std::async(std::launch::async, [&] { return push_unit(*state_, unit_key()); });
  ASSERT_TRUE(wait_until_committed()) << "the creation is committed";
  ASSERT_NO_FATAL_FAILURE(burst_of_map_files());
  EXPECT_TRUE(pushed.get());
  setup_.server().driver().http().request("DELETE", "/_test/faults");
  expect_map_files_queued_and_sent();
}

// The folder's creation is committed while the engine makes the burst's
// copies: the engine takes the copies and then turns the files away. They are
// asked again from new copies once the push has ended.
TEST_F(LocalChangesTest, NewFilesTurnedAwayAfterTheirCopiesWereTakenAreQueuedOnceThePushEnds) {
  ASSERT_NO_FATAL_FAILURE(queue_map_and_slow_pulls());
  // Once, while the copies are flushed: the push commits the folder.
  class CommitDuringCopies final : public sync::test::ForwardingFs {
   public:
    CommitDuringCopies(std::shared_ptr<sync::SyncFs> inner, std::function<void()> hook)
        : ForwardingFs(std::move(inner)), hook_(std::move(hook)) {}
    std::vector<sync::FsResult<void>> sync_copies_in(
        const Path& dir, const std::vector<std::string>& names,
        const std::vector<std::shared_ptr<sync::FsOpenCopy>>& open) override {
      if (!ran_.exchange(true)) hook_();
      return ForwardingFs::sync_copies_in(dir, names, open);
    }

   private:
    std::function<void()> hook_;
    std::atomic<bool> ran_{false};
  };
  std::future<bool> pushed;
  std::atomic<bool> committed{false};
  auto plain = engine_->fs;
  engine_->fs = std::make_shared<CommitDuringCopies>(plain, [&] {
    pushed = std::async(std::launch::async, [&] { return push_unit(*state_, unit_key()).has_value(); });
    committed = wait_until_committed();
  });
  ASSERT_NO_FATAL_FAILURE(burst_of_map_files());
  engine_->fs = plain;
  ASSERT_TRUE(pushed.valid());
  EXPECT_TRUE(pushed.get());
  setup_.server().driver().http().request("DELETE", "/_test/faults");
  ASSERT_TRUE(committed) << "the creation is committed while the copies are made";
  expect_map_files_queued_and_sent();
}

// Moved away instead, the folder holding a file placed in it: the file is
// recorded in the folder's new place before the creation left at the old
// name is withdrawn. The server ends with the moved folder and its file.
TEST_F(LocalChangesTest, ANewFolderMovedWhileItsConversionWaitsTakesItsFileAlong) {
  ASSERT_TRUE(shell_->create_folder("Nieuw"));
  ASSERT_TRUE(shell_->create_file("Nieuw/kind.txt", bytes_of("kind")));
  hold_open_for_conversion("Nieuw");
  change(Tag::new_folder, "Nieuw");
  faulty_->before = nullptr;
  ASSERT_TRUE(shell_->state("Nieuw/kind.txt")->placeholder);
  ASSERT_TRUE(shell_->rename("Nieuw", "Ander"));

  local_pass(*state_);
  change(Tag::new_folder, "Ander");
  for (int round = 0; round < 3; ++round) {
    push_and_pull();
    local_pass(*state_);
  }
  push_and_pull();
  EXPECT_TRUE(retry_paths().empty());
  EXPECT_TRUE(open_work().empty());
  auto top = facade_->list_children(root_key_);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1U);
  EXPECT_EQ((*top)[0].name, "Ander");
  auto inside = facade_->list_children((*top)[0].key);
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 1U);
  EXPECT_EQ((*inside)[0].name, "kind.txt");
  EXPECT_EQ(device_->fetch(unit_, ffi::parse_item_key((*inside)[0].key)->second), "kind");
}

TEST_F(LocalChangesTest, ARefusedRenameThatBypassedTheProviderIsMovedBack) {
  const auto item = remote_file(root_key_, "plan.txt", "plan");
  show(item, "", "plan");
  connect(false);  // the rename callback never reaches the provider
  ASSERT_TRUE(shell_->rename("plan.txt", "ander plan.txt"));
  make_read_only();
  change(Tag::changed, "ander plan.txt");
  EXPECT_TRUE(shell_->state("plan.txt").has_value());
  EXPECT_FALSE(shell_->state("ander plan.txt").has_value());
  EXPECT_EQ(identity_at("plan.txt"), (ItemIdentity{item.key, item.version}));
  EXPECT_TRUE(open_work().empty());
}

TEST_F(LocalChangesTest, AMoveThatBypassedTheProviderIsQueuedAsARename) {
  const auto item = remote_file(root_key_, "plan.txt", "plan");
  show(item, "", "plan");
  connect(false);
  ASSERT_TRUE(shell_->rename("plan.txt", "nieuw plan.txt"));
  change(Tag::changed, "nieuw plan.txt");
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kRename, item.key}}));
  EXPECT_EQ(resolve_path_key(*state_, "nieuw plan.txt"), item.key);
}

// A path looked at in another spelling than the disk's (the target of a
// rename announced but not yet carried out) is no rename of the file there;
// the disk's own change of spelling is.
TEST_F(LocalChangesTest, OnlyTheDisksOwnSpellingMakesACaseOnlyRename) {
  const auto item = remote_file(root_key_, "plan.md", "plan");
  show(item, "", "plan");
  connect(false);
  change(Tag::changed, "Plan.md");
  EXPECT_TRUE(open_work().empty());
  EXPECT_EQ(indexed_path_of(*state_, item.key), "plan.md");
  ASSERT_TRUE(shell_->rename("plan.md", "Plan.md"));
  change(Tag::changed, "Plan.md");
  EXPECT_EQ(open_work(), (std::vector<QueuedWork>{{kRename, item.key}}));
  EXPECT_EQ(indexed_path_of(*state_, item.key), "Plan.md");
}

// A move that cannot be recorded yet (its new folder is not known) waits
// where the person put it, and is recorded once the folder is.
TEST_F(LocalChangesTest, AMoveThatMustWaitStaysWhereItWasPutAndIsRecordedLater) {
  const auto item = remote_file(root_key_, "plan.txt", "plan");
  show(item, "", "plan");
  connect(false);
  ASSERT_TRUE(shell_->create_folder("Nieuw"));
  ASSERT_TRUE(shell_->rename("plan.txt", "Nieuw/plan.txt"));
  change(Tag::changed, "Nieuw/plan.txt");
  EXPECT_FALSE(shell_->state("plan.txt").has_value());
  EXPECT_TRUE(shell_->state("Nieuw/plan.txt").has_value());
  EXPECT_TRUE(open_work().empty());
  local_pass(*state_);
  local_pass(*state_);
  const auto work = open_work();
  ASSERT_EQ(work.size(), 2U);
  EXPECT_EQ(work.back(), (QueuedWork{kRename, item.key}));
  EXPECT_EQ(resolve_path_key(*state_, "Nieuw/plan.txt"), item.key);
}

TEST_F(LocalChangesTest, ChangesNoOneMayRecordReachNoEngine) {
  struct Row {
    const char* name;
    bool without_index;
  };
  const Row rows[] = {{"~$rapport.docx", false}, {"desktop.ini", false}, {"vroeg.txt", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ItemIndex> kept;
    if (row.without_index) {
      kept = state_->with_inner([](ProviderInner& inner) { return std::exchange(inner.index, std::nullopt); });
    }
    ASSERT_TRUE(shell_->create_file(row.name, bytes_of("x")));
    change(Tag::new_file, row.name);
    EXPECT_TRUE(open_work().empty());
    EXPECT_FALSE(shell_->state(row.name)->placeholder);
    EXPECT_TRUE(retry_paths().empty());
    if (kept) state_->with_inner([&](ProviderInner& inner) { inner.index = std::move(kept); });
  }
}

}  // namespace
}  // namespace lockwren::provider::test
