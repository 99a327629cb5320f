// The placeholder layer at the moments where something beside it acts:
// Windows refusing access, a program writing to the file between two steps,
// a pin that cannot be put back, a full disk, a name that is not text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <lockwren/client/testing/log_capture.hpp>
#include <lockwren/provider/folder_connection.hpp>
#include <lockwren/provider/folder_handler.hpp>
#include <lockwren/provider/win/connection.hpp>
#include <lockwren/provider/win/paths.hpp>
#include <lockwren/provider/win/placeholders.hpp>
#include <lockwren/provider/win/win_fs.hpp>

#include "allowing_callbacks.hpp"
#include "faulty_files.hpp"
#include "provider_fixture.hpp"
#include "recording_reconciliation.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;
using win::InSyncMode;

// Runs WinFs through a FaultyFiles layer laid over the fixture's file model. The hooks on faulty
// can refuse a call or let something happen just before or after it, while shell_ plays the other
// programs and shows the resulting state. The root is connected through files_ itself, so the
// hooks do not see that call.
class WinFsEdges : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // The base must be set up first, because files_ comes from it. Each layer is then built over
    // the one before: files_, faulty, fs.
    faulty = std::make_unique<FaultyFiles>(*files_);
    fs = std::make_shared<win::WinFs>(*faulty, root_, suppressed);
    // Keeps the pause around repeated pin attempts short, so that the tests in which pinning is
    // refused do not wait for the normal interval.
    fs->repin_wait = 1ms;
    connect();
  }
  void TearDown() override {
    (void)win::disconnect_sync_root(connection);
    // The reverse of SetUp: fs works through faulty and faulty through files_, so each goes before
    // what it leans on. The result of the disconnect is ignored, since a test that ended early may
    // have left the root unconnected.
    fs.reset();
    faulty.reset();
    ProviderFixture::TearDown();
  }
  // Apart from SetUp so that a test can disconnect and connect again. A failed ASSERT_TRUE leaves
  // this helper, not the test that called it, and connection then keeps its old value.
  void connect() {
    auto c = win::connect_sync_root(*files_, root_, std::make_shared<AllowingCallbacks>());
    ASSERT_TRUE(c);
    connection = std::move(*c);
  }
  win::SyncRootConnection connection;
  // Shared with fs, so a test can see which paths are still hidden from the watcher after a call.
  // An entry left behind would make later changes to that path go unnoticed.
  std::shared_ptr<win::SuppressionSet> suppressed = std::make_shared<win::SuppressionSet>();
  std::unique_ptr<FaultyFiles> faulty;
  std::shared_ptr<win::WinFs> fs;
};

TEST_F(WinFsEdges, AccessDeniedWithoutReadOnlyIsRememberedUntilAMarkingSucceeds) {
  place_file("", "geweigerd.txt", 0, "g", false);
  bool refuse = true;
  // An HResult returned here becomes the outcome of the call, and nullopt lets the call go on. The
  // third argument depends on the call: the wanted state for set_pin_state, the number of bytes
  // for read. Comparing the path as well keeps the refusal to this one file.
  faulty->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (refuse && call == "set_in_sync_state" && path == abs("geweigerd.txt")) return cf::kErrorAccessDenied;
    return std::nullopt;
  };
  auto refused = fs->set_in_sync("geweigerd.txt", InSyncMode{InSyncMode::Tag::in_sync});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::no_access);
  EXPECT_TRUE(fs->is_in_sync_refused("geweigerd.txt"));
  EXPECT_TRUE(fs->is_in_sync_refused("GEWEIGERD.txt"));  // the key folds case
  EXPECT_FALSE(shell_->state("geweigerd.txt")->in_sync);
  EXPECT_EQ(shell_->state("geweigerd.txt")->attributes & cf::kFileAttributeReadonly, 0u);  // never touched

  refuse = false;
  // The earlier refusal is a memory, not a block: the marking is tried again, and its success
  // clears the entry.
  auto marked = fs->set_in_sync("geweigerd.txt", InSyncMode{InSyncMode::Tag::in_sync});
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_TRUE(*marked);
  EXPECT_FALSE(fs->is_in_sync_refused("geweigerd.txt"));
  // Neither the refused nor the successful marking may leave the path suppressed.
  EXPECT_TRUE(suppressed->keys.empty());
}

// Only an unchanged stamp marks; otherwise the answer is the state as it is.
TEST_F(WinFsEdges, InSyncIfUnchangedMarksOnlyTheSameStamp) {
  struct Row {
    bool in_sync_before;
    std::int64_t size_delta;
    std::int64_t time_delta;
    bool result;
  };
  // A stamp that differs does not clear a mark that was there: with in_sync_before true the answer
  // stays true. Both directions are tried, so a file that became smaller or older counts as
  // changed too.
  const Row rows[] = {
      {false, 0, 0, true}, {false, 1, 0, false}, {false, -1, 0, false},
      {false, 0, 1, false}, {true, 1, 0, true},  {true, 0, -1, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string name = "s" + std::to_string(n++) + ".txt";
    place_file("", name, 0, name, row.in_sync_before);
    auto stamp = fs->stat_path(abs(name));
    ASSERT_TRUE(stamp);
    // The file stays as it is and the expected stamp is shifted instead. The size is 0, so a
    // size_delta of 1 asks for a file of 1 byte and finds none.
    auto r = fs->set_in_sync(name, InSyncMode{InSyncMode::Tag::in_sync_if_unchanged, stamp->size + row.size_delta,
                                              stamp->last_write + row.time_delta});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, row.result) << name;
    EXPECT_EQ(shell_->state(name)->in_sync, row.result) << name;
  }
}

TEST_F(WinFsEdges, AFileWrittenWhileBeingMarkedIsMarkedNotInSyncAgain) {
  place_file("", "druk.txt", 0, "d", false);
  ASSERT_TRUE(shell_->write("druk.txt", 0, bytes_of("eerste")));
  auto stamp = fs->stat_path(abs("druk.txt"));
  ASSERT_TRUE(stamp);
  bool marked = false;
  bool written = false;
  // Two flags place the write exactly: marked is set once set_in_sync_state has been called, and
  // the next create_file on the path is then the open for the second stamp. Writing any earlier
  // would make the first comparison fail, and the path that takes the mark back would not be
  // tested.
  faulty->after = [&](std::string_view call, const std::string& path) {
    if (call == "set_in_sync_state" && path == abs("druk.txt") && !marked) marked = true;
  };
  // Another program writes once the marking's own open has closed, before the second stamp.
  faulty->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (call == "create_file" && path == abs("druk.txt") && marked && !written) {
      written = true;
      EXPECT_TRUE(shell_->write("druk.txt", 6, bytes_of(" en meer")));
    }
    return std::nullopt;
  };
  // The first comparison succeeds, since nothing has been written since the stamp was taken. The
  // mark is set, the second stamp differs, and the mark is withdrawn; this is an answer of false,
  // not an error.
  auto r = fs->set_in_sync("druk.txt", InSyncMode{InSyncMode::Tag::in_sync_if_unchanged, stamp->size,
                                                  stamp->last_write});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(written);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(shell_->state("druk.txt")->in_sync);
  // "eerste" is 6 bytes and " en meer" adds 8 from offset 6, so 14 shows that the other program's
  // write was kept whole.
  EXPECT_EQ(shell_->state("druk.txt")->size, 14);
}

TEST_F(WinFsEdges, CreatingAPlaceholderWhoseNameIsNotTextIsPad) {
  // The byte 0xFF does not occur in UTF-8, and 0xC3 alone is the start of a character without its
  // second byte. An empty path gets the same answer as these two, and the listing below shows that
  // nothing was made for any of them.
  EXPECT_EQ(fs->create_placeholder("map/\xFF\xFE.txt", win::PlaceholderSpec{}).error(), ProviderError::file("pad"));
  EXPECT_EQ(fs->create_placeholder("\xC3", win::PlaceholderSpec{}).error(), ProviderError::file("pad"));
  EXPECT_EQ(fs->create_placeholder("", win::PlaceholderSpec{}).error(), ProviderError::file("pad"));
  auto listed = shell_->list("");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// The pin cannot be put back after the dehydration: the path waits, kept
// out of the watcher's sight, until restore_pending_pins pins it; a file
// deleted meanwhile simply leaves the list.
TEST_F(WinFsEdges, APinThatCannotBePutBackWaitsSuppressedForTheNextRestore) {
  place_file("", "vast.txt", 0, "v");
  place_file("", "weg.txt", 0, "w");
  ASSERT_TRUE(shell_->pin("vast.txt"));
  ASSERT_TRUE(shell_->pin("weg.txt"));
  bool refuse_pin = true;
  int pin_attempts = 0;
  // For set_pin_state the third argument is the wanted state. Counting only the pinned state
  // leaves out the call that clears the pin before the dehydration, which must succeed for the
  // update to get as far as putting it back.
  faulty->before = [&](std::string_view call, const std::string&, std::uint32_t state) -> std::optional<cf::HResult> {
    if (call == "set_pin_state" && state == cf::kCfPinStatePinned) {
      ++pin_attempts;
      if (refuse_pin) return cf::kErrorSharingViolation;
    }
    return std::nullopt;
  };
  for (std::string_view name : {"vast.txt", "weg.txt"}) {
    // The update itself counts as done even though the pin is missing: the caller hears updated,
    // and the lost pin is kept in the list instead of being reported as an error.
    auto outcome = fs->update_placeholder_from_node(
        name, win::PlaceholderSpec{"", bytes_of(std::string(name) + "2"), 0, 0, false, true}, true);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, win::UpdateOutcome::updated);
    EXPECT_EQ(shell_->state(name)->pin, cf::kCfPinStateUnspecified) << name;
    EXPECT_TRUE(fs->pin_to_restore(abs(name))) << name;
  }
  EXPECT_EQ(pin_attempts, 6);  // three for each
  EXPECT_EQ(suppressed->keys.size(), 2u);
  EXPECT_TRUE(suppressed->keys.contains(win::path_key(abs("vast.txt"))));

  // A failed restore must keep both the list entry and the suppression. Dropping either would lose
  // the pin, or let the watcher take the missing pin for a choice of the user.
  fs->restore_pending_pins();  // still refused: nothing changes
  EXPECT_TRUE(fs->pin_to_restore(abs("vast.txt")));
  EXPECT_EQ(suppressed->keys.size(), 2u);

  refuse_pin = false;
  // With the file gone there is nothing to pin. Its entry and its suppression must still go, or
  // the path would stay hidden when a new file takes the name.
  ASSERT_TRUE(shell_->remove("weg.txt"));
  fs->restore_pending_pins();
  EXPECT_EQ(shell_->state("vast.txt")->pin, cf::kCfPinStatePinned);
  EXPECT_FALSE(fs->pin_to_restore(abs("vast.txt")));
  EXPECT_FALSE(fs->pin_to_restore(abs("weg.txt")));
  EXPECT_TRUE(suppressed->keys.empty());
}

TEST_F(WinFsEdges, DehydratingAFileOpenElsewhereIsInUse) {
  place_file("", "open.txt", 0, "o");
  {
    // Held in a scope of its own: the handle closes at the brace, and the same call then succeeds.
    // A file in use is a normal outcome here, so the result holds a value in both cases.
    auto hold = shell_->hold_open("open.txt", cf::kFileReadData, cf::kFileShareRead);
    ASSERT_TRUE(hold);
    auto r = fs->dehydrate_file("open.txt");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, win::DehydrateOutcome::in_use);
  }
  auto r = fs->dehydrate_file("open.txt");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, win::DehydrateOutcome::dehydrated);
}

TEST_F(WinFsEdges, AMovedFileChangedAfterItsStampIsLeftNotInSync) {
  place_file("", "a.txt", 0, "a");
  place_file("", "b.txt", 0, "b");
  // The write comes at the move itself, after fs has taken the stamp of b.txt. Marking d.txt in
  // sync afterwards would hide the new content; a.txt is moved undisturbed to show that the mark
  // otherwise survives a move.
  faulty->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (call == "move_file" && path == abs("b.txt")) {
      EXPECT_TRUE(shell_->write("b.txt", 0, bytes_of("nieuw")));
    }
    return std::nullopt;
  };
  ASSERT_TRUE(fs->move_item("a.txt", "c.txt"));
  ASSERT_TRUE(fs->move_item("b.txt", "d.txt"));
  EXPECT_TRUE(shell_->state("c.txt")->in_sync);
  const auto moved = *shell_->state("d.txt");
  EXPECT_FALSE(moved.in_sync);
  // The 5 bytes of "nieuw": the other program's content moved along.
  EXPECT_EQ(moved.size, 5);
}

TEST_F(WinFsEdges, ListingSkipsANameThatIsNotTextAndCountsIt) {
  place_file("", "a.txt", 0, "a");
  place_folder("", "map");
  // The bad entry goes in behind the first one, not at the end, so that the listing has to go on
  // after skipping it. The insert needs at least one entry to be there already.
  faulty->listed = [](std::vector<cf::DirEntry>& entries) {
    cf::DirEntry bad;
    bad.name = "kapot-\xFF.txt";
    entries.insert(entries.begin() + 1, bad);
  };
  client::log::Capture logs;
  auto listed = fs->list_directory("");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a.txt");
  EXPECT_EQ((*listed)[1].name, "map");
  const auto lines = logs.texts("lockwren_win_provider::win::fs");
  // One line for the whole listing, with the number of skipped names in it, and not a line for
  // each name.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("namen zonder geldige tekst overgeslagen"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("aantal=1"), std::string::npos) << lines[0];
}

TEST_F(WinFsEdges, ACopyOfAFileBeingWrittenFailsInUseAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(shell_->create_file("groeit.log", bytes_of("regel 1\n")));
  const auto temp = base_ / "kopie";
  // A program has the file open and is appending to it.
  auto writer = shell_->hold_open("groeit.log", cf::kFileWriteData | cf::kFileAppendData, cf::kFileShareAll);
  // The writer shares everything, so the refusal comes from the copy's side: its open does not
  // allow others to write and therefore fails while a writer has the file open.
  ASSERT_TRUE(writer);
  auto refused = fs->copy_to_temp("groeit.log", temp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::in_use);
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The appending starts after the copy has opened the file: its own write opens are refused.
  *writer = {};
  // Runs while the copy holds the file open. The write at offset 16, past the 8 bytes of "regel
  // 1\n", must fail; otherwise the copy could mix two versions of the file.
  faulty->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
    if (call == "read" && path == abs("groeit.log")) {
      EXPECT_FALSE(shell_->write("groeit.log", 16, bytes_of("x")));
    }
    return std::nullopt;
  };
  auto copied = fs->copy_to_temp("groeit.log", temp);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(std::filesystem::file_size(temp), 8u);
}

// A copy reads through a buffer no larger than the file needs: a burst of
// small new files would otherwise fill a large one for each.
TEST_F(WinFsEdges, ACopyReadsThroughABufferSizedToTheFile) {
  // Five bytes over a whole number of MiB, so the last read of the large file cannot fill its
  // buffer and the copied size shows whether the remainder came along.
  const std::vector<std::uint8_t> large(3 * 1024 * 1024 + 5, 0x5A);
  for (const auto& [name, content, most] : std::vector<std::tuple<std::string, std::vector<std::uint8_t>, std::size_t>>{
           {"klein.txt", bytes_of("vier KiB of minder"), 64 * 1024}, {"groot.bin", large, 1024 * 1024}}) {
    ASSERT_TRUE(shell_->create_file(name, content));
    std::size_t largest = 0;
    // For read the third argument is the number of bytes asked for, which shows how large a buffer
    // the copy uses. The hook is set anew for each file, because it refers to the name and the
    // maximum of this round.
    faulty->before = [&](std::string_view call, const std::string& path, std::uint32_t size) -> std::optional<cf::HResult> {
      if (call == "read" && path == abs(name)) largest = std::max<std::size_t>(largest, size);
      return std::nullopt;
    };
    const auto temp = base_ / ("kopie-" + name);
    auto copied = fs->copy_to_temp(name, temp);
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(std::filesystem::file_size(temp), content.size()) << name;
    // Without this check the next one would also hold if the hook had seen no read at all.
    EXPECT_GT(largest, 0u) << name;
    EXPECT_LE(largest, most) << name;
  }
}

// Also when the source's second stamp cannot be read: the copy's own error counts.
TEST_F(WinFsEdges, AFullDiskWhileWritingTheTemporaryFileIsTijdelijkeMap) {
  ASSERT_TRUE(shell_->create_file("bron.txt", bytes_of("inhoud")));
  for (bool second_stamp_fails : {false, true}) {
    int stamps = 0;
    // The copy takes a stamp of the source before and after copying, each with a basic_info call.
    // In the second round the later one fails, and that failure must not replace the error of the
    // full disk.
    faulty->before = [&](std::string_view call, const std::string& path, std::uint32_t) -> std::optional<cf::HResult> {
      if (call == "basic_info" && path == abs("bron.txt") && ++stamps == 2 && second_stamp_fails) {
        return cf::kErrorGenFailure;
      }
      return std::nullopt;
    };
    const auto temp = base_ / "vol";
    // Opening /dev/full succeeds and every write to it fails with ENOSPC, so the error arises
    // during the writing and not at the open.
    std::filesystem::create_symlink("/dev/full", temp);  // every write: no space left
    EXPECT_EQ(fs->copy_to_temp("bron.txt", temp).error(), ProviderError::file("tijdelijke map")) << second_stamp_fails;
    // The second stamp is taken even after the write has failed.
    EXPECT_EQ(stamps, 2);
    // The second round also depends on this: create_symlink throws when the name still exists.
    EXPECT_FALSE(std::filesystem::is_symlink(temp));  // the temporary name is removed, never its target
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
}

class HydrationInCallbacks : public ProviderFixture {
 protected:
  // Tries a hydration from inside the delete callback and keeps its result and duration for the
  // test to look at afterwards. The base class still gives the verdict, so the deletion itself
  // goes on as usual.
  struct Provider final : RecordingReconciliation {
    win::CallbackVerdict notify_delete(const win::DeleteNotice& notice) override {
      const auto began = std::chrono::steady_clock::now();
      hydration = fs->hydrate_file("b.txt");
      took = std::chrono::steady_clock::now() - began;
      return RecordingReconciliation::notify_delete(notice);
    }
    std::shared_ptr<win::WinFs> fs;
    std::optional<win::ProviderResult<void>> hydration;
    std::chrono::steady_clock::duration took{};
  };
  void TearDown() override {
    (void)win::disconnect_sync_root(connection);
    // The root is disconnected first, so that no callback brings new work to a pool that is
    // stopping. The workers are joined before the base takes down the files they use.
    win::signal_pool_stop(*pool);
    (void)win::join_idle_workers(*pool, 30s);
    ProviderFixture::TearDown();
  }
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<win::FetchPool> pool = std::make_shared<win::FetchPool>();
  win::SyncRootConnection connection;
};

// Hydrating would wait for the very threads that serve hydration.
TEST_F(HydrationInCallbacks, ADeleteCallbackOrAFetchJobIsRefusedAtOnce) {
  auto fs = std::make_shared<win::WinFs>(*files_, root_, std::make_shared<win::SuppressionSet>());
  provider->fs = fs;
  place_file("", "a.txt", 4096, "a");
  place_file("", "b.txt", 4096, "b");
  place_file("", "weg.txt", 10, "w");
  std::optional<win::ProviderResult<void>> in_job;
  std::chrono::steady_clock::duration job_took{};
  // Runs on a fetch worker. Only the job for a.txt asks for a second hydration, and it then
  // delivers its own 4096 bytes all the same. The later fetch of b.txt passes through here without
  // asking for anything.
  provider->on_fetch = [&](auto, const std::string& path, HydrationSink& sink) {
    if (path == "a.txt") {
      const auto began = std::chrono::steady_clock::now();
      in_job = fs->hydrate_file("b.txt");
      job_took = std::chrono::steady_clock::now() - began;
    }
    (void)sink.write(0, std::vector<std::uint8_t>(4096, 7));
    (void)sink.finish();
  };
  // With two workers one is still free while a.txt is served, so the refusal follows from the
  // thread that asks and not from a full pool.
  ASSERT_TRUE(win::start_fetch_workers(pool, 2));
  auto handler = std::make_shared<FolderHandler>(*files_, root_, provider, pool, std::make_shared<FetchCounters>(),
                                                 true);
  auto c = win::connect_sync_root(*files_, root_, handler);
  ASSERT_TRUE(c);
  connection = std::move(*c);

  // Reading the dehydrated file starts the fetch job. It has delivered its data before the read
  // returns, so in_job is filled by then.
  ASSERT_TRUE(shell_->read("a.txt"));
  ASSERT_TRUE(in_job);
  EXPECT_EQ(in_job->error().kind, ProviderErrorKind::in_use);
  EXPECT_LT(job_took, 1s);

  ASSERT_TRUE(shell_->remove("weg.txt"));
  ASSERT_TRUE(provider->hydration);
  EXPECT_EQ(provider->hydration->error().kind, ProviderErrorKind::in_use);
  EXPECT_LT(provider->took, 1s);
  // Both refusals came before anything was fetched, so b.txt is untouched and can serve for the
  // ordinary hydration below.
  EXPECT_FALSE(shell_->state("b.txt")->hydrated);

  EXPECT_TRUE(fs->hydrate_file("b.txt"));  // from an ordinary thread it is served
  EXPECT_TRUE(shell_->state("b.txt")->hydrated);
}

// A stop without a local-fetch thread does not wait for one.
TEST_F(ProviderFixture, StopWithoutALocalFetchThreadSkipsItsWait) {
  auto provider = std::make_shared<RecordingReconciliation>();
  provider->loop_ends = true;
  ProviderHost host;
  host.provider = provider;
  host.pool = std::make_shared<win::FetchPool>();
  ASSERT_TRUE(win::start_fetch_workers(host.pool, 2));
  host.local_fetch = win::new_local_fetch_queue();  // nobody will mark it finished
  // The hook has its own share of the provider, and so does the test: host is moved away below,
  // yet stop_requested can still be read.
  host.stop_hook = [provider] { provider->request_stop(); };
  auto c = win::connect_sync_root(*files_, root_, std::make_shared<AllowingCallbacks>());
  ASSERT_TRUE(c);
  // The connection goes along with the host, so the disconnecting is up to stop_provider.
  // Connecting the same root again further down shows that it was done.
  host.connection = std::move(*c);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_provider(std::move(host), StopBounds{5000ms, 20000ms, 2000ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(provider->stop_requested.load());
  auto again = files_->connect_sync_root(root_, {}, nullptr, 0);  // disconnected
  ASSERT_TRUE(again);
  (void)files_->disconnect_sync_root(*again);
  EXPECT_EQ(win::DeletionReview{}.pending_limit, 900s);  // the review's bound on a fetch still pending
}

}  // namespace
}  // namespace lockwren::provider::test

namespace lockwren::provider::test {
namespace {

// What a batch creation refuses before any call, and what it accepts.
TEST_F(WinFsEdges, CreationNamesSizesAndIdentitiesAtTheirBounds) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // 127 pairs and one letter make 127 * 2 + 1 = 255 UTF-16 units, but 509 bytes in UTF-8. The name
  // is accepted because the limit counts units; one more letter makes 256 and is refused.
  std::string units_255;
  for (int i = 0; i < 127; ++i) units_255 += astral;
  units_255 += "a";
  struct Row {
    std::string name;
    std::string_view refusal;  // empty: accepted
  };
  // Device names are refused in any case, with an extension, with a space before the dot and with
  // a superscript digit. COM0, COM10 and auxiliary only look like them. A space or dot at the end,
  // a forbidden sign, a control character, an empty name and 256 units are refused as well.
  const std::vector<Row> rows = {
      {"aux", "naam"},
      {"Lpt\u00B2", "naam"},
      {"com7.txt", "naam"},
      {"NUL .log", "naam"},
      {"a ", "naam"},
      {"a.", "naam"},
      {"a|b", "naam"},
      {"a\tb", "naam"},
      {"", "naam"},
      {std::string(256, 'x'), "naam"},
      {units_255 + "b", "naam"},
      {"COM0", ""},
      {"COM10", ""},
      {"auxiliary", ""},
      {std::string(255, 'x'), ""},
      {units_255, ""},
  };
  for (const auto& row : rows) {
    // The outer result fails when the batch is refused beforehand. When it holds, there is a
    // result for each entry, which can still have failed by itself; hence the two checks for an
    // accepted name.
    auto r = win::cf_create_placeholders(*files_, root_, {win::PlaceholderSpec{row.name, {}, 0, 0, false, true}});
    if (row.refusal.empty()) {
      ASSERT_TRUE(r) << row.name;
      ASSERT_TRUE((*r)[0]) << row.name;
      EXPECT_TRUE(shell_->state(row.name)) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), win::CfError::invalid(row.refusal)) << row.name;
    }
  }

  // Identities: 4096 bytes are kept, 4097 refused on create, update and convert.
  const std::vector<std::uint8_t> most(win::kMaxIdentity, 7);
  const std::vector<std::uint8_t> over(win::kMaxIdentity + 1, 7);
  ASSERT_TRUE(win::create_in_parent(*files_, root_, {win::PlaceholderSpec{"vol.bin", most, 1, 0, false, true}}));
  EXPECT_EQ(shell_->state("vol.bin")->identity, most);
  EXPECT_EQ(win::create_in_parent(*files_, root_, {win::PlaceholderSpec{"te.bin", over, 1, 0, false, true}}).error(),
            win::CfError::invalid("identiteit"));
  EXPECT_EQ(win::cf_update_metadata(*files_, abs("vol.bin"), win::PlaceholderSpec{"", over, 1, 0, false, true}, false)
                .error(),
            win::CfError::invalid("identiteit"));
  ASSERT_TRUE(shell_->create_file("gewoon.txt", bytes_of("x")));
  EXPECT_EQ(win::cf_convert_to_placeholder(*files_, abs("gewoon.txt"), over, 0).error(),
            win::CfError::invalid("identiteit"));
  // The refusal came before the conversion: the file is still an ordinary one.
  EXPECT_FALSE(shell_->state("gewoon.txt")->placeholder);

  // Sizes: a file of -1 bytes is refused, a folder of -1 is made with 0.
  EXPECT_EQ(win::create_in_parent(*files_, root_, {win::PlaceholderSpec{"min.bin", {}, -1, 0, false, true}}).error(),
            win::CfError::invalid("grootte"));
  ASSERT_TRUE(win::create_in_parent(*files_, root_, {win::PlaceholderSpec{"map", {}, -1, 0, true, true}}));
  EXPECT_TRUE(shell_->state("map")->is_dir);
  EXPECT_EQ(shell_->state("map")->size, 0);

  // Without an identity the placeholder reports one that is present and empty.
  auto info = win::placeholder_info(*files_, abs("COM0"));
  // COM0 was made in the loop above with an empty identity.
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->identity);
  EXPECT_TRUE(info->identity->empty());
}

TEST_F(WinFsEdges, ABatchFoldsToItsWorstEntry) {
  place_file("", "b.txt", 0, "b");
  // b.txt exists already and stands in the middle: a.txt before it and c.txt after it are still
  // made, although the call as a whole reports already_exists.
  const std::vector<win::PlaceholderSpec> three = {{"a.txt", bytes_of("a"), 1, 0, false, true},
                                                   {"b.txt", bytes_of("b"), 1, 0, false, true},
                                                   {"c.txt", bytes_of("c"), 1, 0, false, true}};
  EXPECT_EQ(win::create_in_parent(*faulty, root_, three).error().kind, win::CfErrorKind::already_exists);
  EXPECT_TRUE(shell_->state("a.txt"));
  EXPECT_TRUE(shell_->state("c.txt"));

  // One name exists, another is refused access: access denied wins.
  faulty->created = [](std::span<cf::PlaceholderCreateInfo> entries) {
    // Changes the result of e.txt after the creation. It stands behind b.txt in the batch, so an
    // answer that took the first failure would be already_exists; the more serious one must win.
    if (entries.size() == 3) entries[2].result = cf::kErrorAccessDenied;
  };
  const std::vector<win::PlaceholderSpec> again = {{"d.txt", bytes_of("d"), 1, 0, false, true},
                                                   {"b.txt", bytes_of("b"), 1, 0, false, true},
                                                   {"e.txt", bytes_of("e"), 1, 0, false, true}};
  EXPECT_EQ(win::create_in_parent(*faulty, root_, again).error().kind, win::CfErrorKind::access_denied);
}

}  // namespace
}  // namespace lockwren::provider::test

namespace lockwren::provider::test {
namespace {

// Gives the bytes of a little-endian UTF-16 file with its byte order mark: "A" becomes 41 00. Good
// for ASCII only, since every character simply gets a zero as its high byte.
std::vector<std::uint8_t> utf16_with_bom(std::string_view ascii) {
  std::vector<std::uint8_t> out = {0xFF, 0xFE};
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

TEST_F(WinFsEdges, TheSameIconTwiceWritesDesktopIniOnce) {
  place_folder("", "gedeeld");
  int writes = 0;
  // Counts the writes to the ini file's content. Changes to its attributes are other calls and do
  // not count, which is what lets the second call repair them while the count stays at 1.
  faulty->after = [&](std::string_view call, const std::string& path) {
    if (call == "write" && path == abs("gedeeld/desktop.ini")) ++writes;
  };
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string("/data/map-gedeeld.ico")));
  ASSERT_TRUE(shell_->set_readonly("gedeeld/desktop.ini", false));  // attributes drift: refreshed, not rewritten
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string("/data/map-gedeeld.ico")));
  EXPECT_EQ(writes, 1);
  const auto ini = *shell_->state("gedeeld/desktop.ini");
  EXPECT_TRUE(ini.in_sync);
  // Comparing under the mask asks for both bits together; a check for nonzero would be content
  // with one of them.
  EXPECT_EQ(ini.attributes & (cf::kFileAttributeHidden | cf::kFileAttributeSystem),
            cf::kFileAttributeHidden | cf::kFileAttributeSystem);
  EXPECT_TRUE(shell_->state("gedeeld")->in_sync);
}

// Drive prefixes mean nothing on Linux, but the rule is the same one:
// "\\?\C:\" loses its prefix, an extended UNC path and a plain path stay.
TEST_F(WinFsEdges, IconPathsAreWrittenWithoutTheDrivePrefix) {
  struct Row {
    std::string_view icon;
    std::string_view written;
  };
  const Row rows[] = {{"\\\\?\\C:\\Lockwren\\map-gedeeld.ico", "C:\\Lockwren\\map-gedeeld.ico"},
                      {"\\\\?\\UNC\\server\\deel\\map.ico", "\\\\?\\UNC\\server\\deel\\map.ico"},
                      {"/home/anna/.local/share/lockwren/map-gedeeld.ico",
                       "/home/anna/.local/share/lockwren/map-gedeeld.ico"}};
  place_folder("", "gedeeld");
  // The folder stays the same and the icon changes with each row, so the existing desktop.ini has
  // to be replaced each time. The whole content is compared, so nothing of a longer earlier path
  // may remain.
  for (const auto& row : rows) {
    ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string(row.icon)));
    EXPECT_EQ(*shell_->read("gedeeld/desktop.ini"),
              utf16_with_bom("[.ShellClassInfo]\r\nIconResource=" + std::string(row.written) + ",0\r\n"))
        << row.icon;
  }
}

TEST_F(WinFsEdges, RemovingAnIconThatWasNeverSetClearsTheSystemBit) {
  place_folder("", "map");
  ASSERT_TRUE(shell_->state("map"));
  auto attrs = files_->file_attributes(abs("map"));
  ASSERT_TRUE(attrs);
  // Sets the system bit by hand without a desktop.ini. The removal may not stop at the missing
  // file, because the bit would then stay on the folder.
  ASSERT_TRUE(files_->set_file_attributes(abs("map"), *attrs | cf::kFileAttributeSystem));
  ASSERT_TRUE(fs->set_folder_icon("map", std::nullopt));
  EXPECT_EQ(shell_->state("map")->attributes & cf::kFileAttributeSystem, 0u);
  EXPECT_FALSE(shell_->state("map/desktop.ini"));
  EXPECT_TRUE(shell_->state("map")->in_sync);
}

TEST_F(WinFsEdges, AnOrdinaryDesktopIniBecomesAnInSyncPlaceholder) {
  place_folder("", "gedeeld");
  ASSERT_TRUE(shell_->create_file("gedeeld/desktop.ini", bytes_of("[.ShellClassInfo]\r\n")));
  EXPECT_FALSE(shell_->state("gedeeld/desktop.ini")->placeholder);
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string("/data/map-gedeeld.ico")));
  const auto ini = *shell_->state("gedeeld/desktop.ini");
  EXPECT_TRUE(ini.placeholder);
  EXPECT_TRUE(ini.in_sync);
  // The identity is the bare file name, without the folder before it.
  EXPECT_EQ(ini.identity, bytes_of("desktop.ini"));
}

// The icon is only ever changed by the provider's round, which runs while
// the root is connected; without a connection the folder's placeholders
// cannot be deleted, and the removal says so and leaves a consistent folder.
TEST_F(WinFsEdges, RemovingAnIconWithoutAConnectionFailsAndLeavesTheIconWhole) {
  place_folder("", "gedeeld");
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::string("/data/map-gedeeld.ico")));
  ASSERT_TRUE(win::disconnect_sync_root(connection));
  auto removed = fs->set_folder_icon("gedeeld", std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), ProviderError::file("windows"));
  EXPECT_TRUE(shell_->state("gedeeld/desktop.ini"));
  // The system bit and desktop.ini belong together: with the file still there, the bit must be
  // there too, or the folder would lose its icon while the removal is reported as failed.
  EXPECT_NE(shell_->state("gedeeld")->attributes & cf::kFileAttributeSystem, 0u);
  EXPECT_TRUE(shell_->state("gedeeld")->in_sync);
  EXPECT_TRUE(suppressed->keys.empty());

  // The same request succeeds once the root is connected, so the failed attempt left nothing
  // behind that stands in its way.
  connect();
  ASSERT_TRUE(fs->set_folder_icon("gedeeld", std::nullopt));
  EXPECT_FALSE(shell_->state("gedeeld/desktop.ini"));
  EXPECT_EQ(shell_->state("gedeeld")->attributes & cf::kFileAttributeSystem, 0u);
}

}  // namespace
}  // namespace lockwren::provider::test

namespace lockwren::provider::test {
namespace {

// Short names and drive prefixes mean nothing on Linux: a reported path
// comes back as it is, and only a path with "~" asks the file system.
TEST_F(WinFsEdges, PathHelpersOverTheModel) {
  int long_name_calls = 0;
  int attribute_writes = 0;
  faulty->before = [&](std::string_view call, const std::string&, std::uint32_t) -> std::optional<cf::HResult> {
    if (call == "long_path_name") ++long_name_calls;
    return std::nullopt;
  };
  faulty->after = [&](std::string_view call, const std::string&) {
    if (call == "set_file_attributes") ++attribute_writes;
  };
  ASSERT_TRUE(shell_->create_folder("DOCUME~1"));
  ASSERT_TRUE(shell_->create_file("DOCUME~1/x.txt", bytes_of("x")));
  EXPECT_EQ(win::relative_path_in_root(*faulty, root_, "map\\brief.txt"), "map/brief.txt");
  EXPECT_EQ(long_name_calls, 0);
  EXPECT_EQ(win::relative_path_in_root(*faulty, root_, "DOCUME~1\\x.txt"), "DOCUME~1/x.txt");
  // Nothing of this name exists, so no long name can be found. The path still comes back, with its
  // separators turned, because a report about a deleted file must keep its name.
  EXPECT_EQ(win::relative_path_in_root(*faulty, root_, "WEG~1\\x.txt"), "WEG~1/x.txt");
  // One lookup for each of the two paths with "~", none for map\brief.txt.
  EXPECT_EQ(long_name_calls, 2);

  // The length of 4 keeps the zero byte inside the string. Passed on as zero-terminated text the
  // path would end at "/a" and name another file, so it is refused as invalid.
  EXPECT_EQ(win::open_handle(*faulty, std::string("/a\0b", 4), cf::kFileReadAttributes, cf::kFileShareAll,
                             cf::kOpenExisting, 0)
                .error(),
            cf::kErrorInvalidName);

  ASSERT_TRUE(shell_->create_file("verborgen.txt", bytes_of("v")));
  // The first mask is added and the second removed. The second call below finds the bit already
  // set and must succeed without writing.
  ASSERT_TRUE(win::update_attributes(*faulty, abs("verborgen.txt"), cf::kFileAttributeHidden, 0));
  EXPECT_EQ(attribute_writes, 1);
  EXPECT_TRUE(win::update_attributes(*faulty, abs("verborgen.txt"), cf::kFileAttributeHidden, 0));
  EXPECT_EQ(attribute_writes, 1);  // nothing to change: nothing written
  ASSERT_TRUE(win::set_readonly_attribute(*faulty, abs("verborgen.txt"), true));
  ASSERT_TRUE(win::set_readonly_attribute(*faulty, abs("verborgen.txt"), false));
  // Setting and clearing read-only leaves the other bits alone: hidden is still there.
  EXPECT_NE(*win::file_attributes(*faulty, abs("verborgen.txt")) & cf::kFileAttributeHidden, 0u);
  EXPECT_EQ(*win::file_attributes(*faulty, abs("verborgen.txt")) & cf::kFileAttributeReadonly, 0u);
  ASSERT_TRUE(shell_->create_file("kaal.txt", bytes_of("k")));
  ASSERT_TRUE(win::set_readonly_attribute(*faulty, abs("kaal.txt"), true));
  ASSERT_TRUE(win::set_readonly_attribute(*faulty, abs("kaal.txt"), false));
  // When read-only was the last bit, the file ends with the normal attribute, which Windows uses
  // for a file without any other.
  EXPECT_EQ(*win::file_attributes(*faulty, abs("kaal.txt")), cf::kFileAttributeNormal);
}

}  // namespace
}  // namespace lockwren::provider::test
