/*
 * Exercises placeholders whose content arrives on demand, from the reading side through a shell
 * and from the providing side through recorded callbacks. A typical test places an item without
 * content, starts a read on a second thread, waits until the fetch callback is recorded, and then
 * sends data, a failure or nothing under the keys of that callback. The second thread is needed
 * because such a read blocks until its transfer ends. Tests that answer by hand set manual_fetch
 * before the read starts. The count of recorded fetches shows whether a read needed the provider
 * or found the content present.
 */
#include <fstream>
#include <future>
#include <span>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

class CfHydration : public CfFixture {};

TEST_F(CfHydration, EchoHandlerHydratesA10MiBPlaceholderThroughTheShell) {
  connect();
  // 10 << 20 is 10 × 1048576 = 10485760 bytes. The same number has to come back as placeholder
  // size and as fetch length, so one request covers the whole file.
  const auto content = pattern(10 << 20);
  place("", "groot.bin", content);
  EXPECT_FALSE(state("groot.bin").hydrated);
  EXPECT_EQ(state("groot.bin").size, 10 << 20);
  EXPECT_TRUE(state("groot.bin").attributes & kFileAttributeRecallOnDataAccess);
  // This read can run on the test thread: manual_fetch is not set, so the provider answers the
  // fetch itself while the call waits.
  auto read = shell_->read("groot.bin");
  ASSERT_TRUE(read) << std::hex << read.error();
  EXPECT_TRUE(*read == content);
  const auto fetches = provider_.of_type(kCfCallbackTypeFetchData);
  // An ASSERT, because the lines below index the first fetch.
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].offset, 0);
  EXPECT_EQ(fetches[0].length, 10 << 20);
  EXPECT_EQ(fetches[0].process, "shell");
  const auto s = state("groot.bin");
  EXPECT_TRUE(s.hydrated);
  EXPECT_TRUE(s.in_sync);
  EXPECT_FALSE(s.attributes & kFileAttributeRecallOnDataAccess);
  // Hydrated content is read without asking again.
  EXPECT_TRUE(*shell_->read_range("groot.bin", 4096, 10) ==
              std::vector<std::uint8_t>(content.begin() + 4096, content.begin() + 4106));
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeFetchData).size(), 1u);
}

TEST_F(CfHydration, ReadersJoinTheRunningTransfer) {
  connect();
  provider_.manual_fetch = true;
  const auto content = pattern(100000);
  place("", "a.bin", content);
  std::vector<std::future<testing::ShellResult<std::vector<std::uint8_t>>>> readers;
  // The readers get process ids 10, 11 and 12, so joining has to work between processes and not
  // just for repeated reads by one.
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i] {
      return shell_->read("a.bin", testing::Process{"lezer", static_cast<std::uint32_t>(10 + i)});
    }));
  }
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, 1));
  // The wait above proves that one reader has caused a fetch. The pause lets the other two arrive
  // while it is still open; a reader that came after serve() would find the content present, and
  // the count of one fetch would hold without any joining.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto fetch = provider_.of_type(kCfCallbackTypeFetchData).at(0);
  ASSERT_EQ(provider_.serve(fetch, "a.bin"), 0);
  for (auto& r : readers) {
    auto got = r.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == content);
  }
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeFetchData).size(), 1u);
}

TEST_F(CfHydration, TheLastReaderLeavingCancelsTheTransfer) {
  connect();
  provider_.manual_fetch = true;
  place("", "a.bin", pattern(50000));
  auto reader = std::async(std::launch::async, [&] { return shell_->read("a.bin"); });
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This reader is the only one, so ending its wait leaves the transfer without readers. That is
  // what makes the provider receive the cancel callback checked below.
  shell_->cancel_reads("a.bin");
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrorOperationAborted);
  EXPECT_EQ(errno_of(got.error()), EINTR);
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeCancelFetchData, 1));
  // A late transfer for the cancelled key is refused.
  const auto fetch = provider_.of_type(kCfCallbackTypeFetchData).at(0);
  // The keys come from the fetch recorded before the cancel. Being refused, the data must not
  // reach the item either, so it stays dehydrated.
  EXPECT_EQ(provider_.serve(fetch, "a.bin"), kErrorCloudFileRequestAborted);
  EXPECT_FALSE(state("a.bin").hydrated);
}

TEST_F(CfHydration, NoProgressForTheLimitFailsReadersWithATimeout) {
  connect();
  provider_.manual_fetch = true;
  place("", "a.bin", pattern(50000));
  auto reader = std::async(std::launch::async, [&] { return shell_->read("a.bin"); });
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, 1));
  // The limit is measured on the fixture's clock, so a step of 61 seconds stands for a real wait.
  // It comes after the fetch has been seen, because time that passes before the transfer starts
  // would not count as time without progress.
  clock_.seconds += 61;
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kStatusIoTimeout);
  EXPECT_EQ(errno_of(got.error()), ETIMEDOUT);
  // A timeout ends the transfer for the provider too: it is told to stop, as when the last reader
  // leaves.
  EXPECT_TRUE(provider_.wait_for(kCfCallbackTypeCancelFetchData, 1));
}

TEST_F(CfHydration, AFailureStatusReachesTheReaders) {
  connect();
  provider_.manual_fetch = true;
  place("", "a.bin", pattern(50000));
  struct Row {
    NtStatus status;
    int error;
  };
  for (const Row row : {Row{kStatusUnsuccessful, EIO}, Row{kStatusCloudFileNetworkUnavailable, ENETUNREACH},
                        Row{kStatusCloudFileAccessDenied, EACCES}}) {
    // Callbacks pile up over the rows, so each row waits for one more than it found: 1 for the
    // first row, 2 for the second. Waiting for a fixed 1 would succeed at once in the second row,
    // and back() could then return the keys of the finished transfer. It also shows that a failure
    // is not remembered, since the next read fetches again.
    const auto before = provider_.of_type(kCfCallbackTypeFetchData).size();
    auto reader = std::async(std::launch::async, [&] { return shell_->read("a.bin"); });
    ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, before + 1));
    const auto fetch = provider_.of_type(kCfCallbackTypeFetchData).back();
    OperationInfo op{kCfOperationTypeTransferData, provider_.key, fetch.transfer, fetch.request};
    // A failure carries no bytes: with an empty buffer and length 0, the status alone ends the
    // transfer. The execute call itself succeeds, and the status comes out at the reader.
    OperationParameters p = TransferDataParameters{0, row.status, {}, 0, 0, {}};
    ASSERT_TRUE(files_->execute(op, p));
    auto got = reader.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.status);
    EXPECT_EQ(errno_of(got.error()), row.error);
  }
}

TEST_F(CfHydration, TransfersThatBreakTheRulesAreRefused) {
  connect();
  provider_.manual_fetch = true;
  const auto content = pattern(10000);
  place("", "a.bin", content);
  auto reader = std::async(std::launch::async, [&] { return shell_->read("a.bin"); });
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, 1));
  const auto fetch = provider_.of_type(kCfCallbackTypeFetchData).at(0);
  struct Row {
    std::int64_t offset, length;
    HResult expected;
  };
  // The order matters. The four refused rows go first and must leave the transfer open; the three
  // accepted ones then bring 4096 + 4096 + 1808 = 10000 bytes, which is the whole file and lets
  // the reader finish.
  const Row rows[] = {
      {100, 4096, kErrorInvalidParameter},   // offset not on 4096
      {0, 1000, kErrorInvalidParameter},     // length not on 4096 and not to the end
      {8192, 4096, kErrorInvalidParameter},  // past the end
      {-4096, 4096, kErrorInvalidParameter},
      {0, 4096, 0},
      {4096, 4096, 0},
      {8192, 1808, 0},  // the tail may end at the size
  };
  for (const auto& r : rows) {
    // The clamps only keep the copy inside content; the transfer below still gets the row's own
    // offset and length. For {8192, 4096}, n is min(4096, 10000 - 8192) = 1808 and the rest of the
    // buffer stays zero. For offset -4096 the copy starts at 0.
    const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(r.offset, 0));
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r.length),
                                                content.size() - std::min(from, content.size()));
    OperationInfo op{kCfOperationTypeTransferData, provider_.key, fetch.transfer, fetch.request};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(r.length));
    std::copy_n(content.begin() + static_cast<long>(from), n, buffer.begin());
    OperationParameters p = TransferDataParameters{0, kStatusSuccess, buffer, r.offset, r.length, {}};
    auto result = files_->execute(op, p);
    if (r.expected == 0) {
      EXPECT_TRUE(result) << r.offset << "+" << r.length;
    } else {
      ASSERT_FALSE(result) << r.offset << "+" << r.length;
      EXPECT_EQ(result.error(), r.expected);
    }
  }
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == content);
  // Transfer 999999 was not taken from a fetch callback. An unknown transfer gives the same error
  // as a cancelled one, so a provider can treat both alike.
  OperationInfo unknown{kCfOperationTypeTransferData, provider_.key, 999999, 1};
  OperationParameters p = TransferDataParameters{0, kStatusSuccess, {}, 0, 0, {}};
  auto late = files_->execute(unknown, p);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kErrorCloudFileRequestAborted);
}

// A fetched file on the store's file system is moved in whole instead of
// copied in pieces: the reader that opened before reads it, and the source
// is gone. A source of another size is refused and the transfer stays open.
TEST_F(CfHydration, AWholeFetchedFileIsMovedInForTheWaitingReader) {
  connect();
  provider_.manual_fetch = true;
  const auto content = pattern(3 * 4096 + 5);
  place("", "a.bin", content);
  auto reader = std::async(std::launch::async, [&] { return shell_->read("a.bin"); });
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, 1));
  const auto fetch = provider_.of_type(kCfCallbackTypeFetchData).at(0);
  // Writes bytes to source and offers that file under the keys of the open fetch, with an empty
  // buffer and source_file set. The length is the full 3 * 4096 + 5 = 12293 bytes whatever was
  // written, so the first call, with 12292 bytes on disk, contradicts it.
  const auto move_in = [&](const std::filesystem::path& source, std::span<const std::uint8_t> bytes) {
    {
      // The inner block closes the stream before execute runs; otherwise bytes could still sit in
      // its buffer and the file would have the wrong size.
      std::ofstream out(source, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    OperationInfo op{kCfOperationTypeTransferData, provider_.key, fetch.transfer, fetch.request};
    TransferDataParameters data{0, kStatusSuccess, {}, 0, static_cast<std::int64_t>(content.size()), {}};
    data.source_file = source.string();
    OperationParameters p = std::move(data);
    return files_->execute(op, p);
  };
  const auto short_source = base_ / "data" / "kort.bin";
  auto refused = move_in(short_source, std::span(content).first(content.size() - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrorInvalidParameter);
  EXPECT_TRUE(std::filesystem::exists(short_source));
  EXPECT_FALSE(state("a.bin").hydrated);

  const auto source = base_ / "data" / "opgehaald.bin";
  ASSERT_TRUE(move_in(source, content));
  auto got = reader.get();
  ASSERT_TRUE(got) << std::hex << got.error();
  EXPECT_TRUE(*got == content);
  EXPECT_FALSE(std::filesystem::exists(source));
  const auto s = state("a.bin");
  EXPECT_TRUE(s.hydrated);
  EXPECT_TRUE(s.in_sync);
  // A new read after the move gets the same bytes, and the fetch count below stays at one, so the
  // moved file serves later readers as well.
  EXPECT_TRUE(*shell_->read("a.bin") == content);
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeFetchData).size(), 1u);
}

// connect() is left out on purpose. With no provider to ask, the read fails at once and can run on
// the test thread.
TEST_F(CfHydration, WithoutAProviderAbsentContentCannotBeRead) {
  place("", "a.bin", pattern(5000));
  auto got = shell_->read("a.bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kErrorCloudFileProviderNotRunning);
  EXPECT_EQ(errno_of(got.error()), EIO);
}

// The fetch callback for a.bin reads b.bin, whose content is absent too. Waiting there for a
// second fetch could block the thread that has to deliver it, so the read has to return an error.
TEST_F(CfHydration, AReadOnACallbackThreadFailsInsteadOfWaiting) {
  // The callback lambda captures nothing and sits in a static constexpr table, so it reaches the
  // test object and the promise through statics.
  static CfHydration* self = nullptr;
  static std::promise<HResult> result;
  self = this;
  // The static promise outlives one run of the test. A repeated run in the same process needs a
  // fresh one, since set_value throws on a promise that already has its value.
  result = {};
  place("", "a.bin", pattern(5000));
  place("", "b.bin", pattern(5000));
  static constexpr CallbackRegistration table[] = {
      {kCfCallbackTypeFetchData,
       [](const CallbackInfo&, const CallbackParameters&) {
         auto h = self->files_->create_file(self->abs("b.bin"), kFileGenericRead, kFileShareAll, kOpenExisting, 0);
         std::uint8_t b[16];
         auto r = self->files_->read(*h, b);
         result.set_value(r ? 0 : r.error());
       }},
      {kCfCallbackTypeNone, nullptr}};
  ASSERT_TRUE(files_->connect_sync_root(root_, table, nullptr, 0));
  auto h = files_->create_file(abs("a.bin"), kFileReadAttributes, kFileShareAll, kOpenExisting, 0);
  ASSERT_TRUE(h);
  auto reader = std::async(std::launch::async, [&] { return shell_->read("a.bin"); });
  EXPECT_EQ(result.get_future().get(), kErrorCloudFileInUse);
  // The callback sends nothing for a.bin, so its reader is still waiting. Without this cancel the
  // get() below would have nothing to end it.
  shell_->cancel_reads("a.bin");
  (void)reader.get();
}

// A reader through the mount has its last bytes once they are in the file,
// without waiting for the content to be synced and the row committed; what
// looks at or changes the item after that read still sees it hydrated.
TEST_F(CfHydration, AfterAMountReaderHasTheLastBytesTheItemIsHydrated) {
  connect();
  const auto content = pattern(20000);
  place("", "a.bin", content);
  SyncRootModel& model = shell_->model();
  const auto id = model.resolve("a.bin");
  ASSERT_TRUE(id);
  // The interval between the last bytes and the commit is short, so one pass could miss it. Each
  // round ends by dehydrating the item, which makes the next read fetch again.
  for (int round = 0; round < 20; ++round) {
    // Opens on the model itself with a mount origin, because the behaviour tested here belongs to
    // mount readers and a read through shell_ would not show it.
    auto open = model.open(*id, kFileGenericRead, kFileShareAll, Opener{Origin::mount, 4242, {}});
    ASSERT_TRUE(open);
    std::vector<std::uint8_t> got(content.size());
    const auto n = model.read(*open, 0, got);
    model.close(*open);
    ASSERT_TRUE(n) << std::hex << n.error();
    EXPECT_TRUE(got == content);
    EXPECT_TRUE(state("a.bin").hydrated) << round;
    auto dehydrated = files_->dehydrate_placeholder(open_attr("a.bin"), 0, -1, 0);
    ASSERT_TRUE(dehydrated) << round << std::hex << dehydrated.error();
  }
}

TEST_F(CfHydration, DehydrationRules) {
  connect();
  place("", "a.bin", pattern(5000));
  ASSERT_TRUE(shell_->read("a.bin"));
  {
    auto h = open_attr("a.bin");
    ASSERT_TRUE(shell_->pin("a.bin"));
    // The same handle is refused while the item is pinned and accepted after clear_pin, so the pin
    // is looked up at the call and not when the handle was opened. Offset 0 with length -1 stands
    // for the whole file.
    auto pinned = files_->dehydrate_placeholder(h, 0, -1, 0);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), kErrorCloudFilePinned);
    ASSERT_TRUE(shell_->clear_pin("a.bin"));
    ASSERT_TRUE(files_->dehydrate_placeholder(h, 0, -1, 0));
  }
  EXPECT_FALSE(state("a.bin").hydrated);
  // The stored content shrinks to 0 bytes while the reported size stays 5000: dehydration gives
  // back the space and keeps the metadata.
  EXPECT_EQ(std::filesystem::file_size(content_file("a.bin")), 0u);
  EXPECT_EQ(state("a.bin").size, 5000);
  // Not in sync: refused.
  ASSERT_TRUE(shell_->write("a.bin", 0, bytes_of("zz")));
  // The write has fetched the content again and changed it, so the file now holds bytes the
  // provider does not have. Dehydrating would lose them.
  auto h = open_attr("a.bin");
  auto dirty = files_->dehydrate_placeholder(h, 0, -1, 0);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error(), kErrorCloudFileNotInSync);
  // A plain file is no placeholder.
  ASSERT_TRUE(shell_->create_file("plain.txt", bytes_of("p")));
  auto plain = files_->dehydrate_placeholder(open_attr("plain.txt"), 0, -1, 0);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kErrorNotACloudFile);
}

TEST_F(CfHydration, AWriteHydratesFirstAndTruncateToZeroDoesNot) {
  connect();
  const auto content = pattern(20000);
  place("", "a.bin", content);
  place("", "b.bin", pattern(20000));
  // Two bytes at offset 10 leave 19998 others that must come from the provider, so the write
  // causes the one fetch counted below.
  ASSERT_TRUE(shell_->write("a.bin", 10, bytes_of("XY")));
  auto got = shell_->read("a.bin");
  ASSERT_TRUE(got);
  auto expected = content;
  expected[10] = 'X';
  expected[11] = 'Y';
  EXPECT_TRUE(*got == expected);
  EXPECT_FALSE(state("a.bin").in_sync);
  // Cutting to zero needs none of the old bytes, so the fetch count stays at the one from a.bin.
  // The empty file counts as hydrated since nothing of it is absent, but it is out of sync because
  // the user changed it.
  ASSERT_TRUE(shell_->truncate("b.bin", 0));
  EXPECT_EQ(provider_.of_type(kCfCallbackTypeFetchData).size(), 1u);
  const auto b = state("b.bin");
  EXPECT_TRUE(b.hydrated);
  EXPECT_EQ(b.size, 0);
  EXPECT_FALSE(b.in_sync);
}

TEST_F(CfHydration, UpdateAndHydrateThroughTheSeam) {
  connect();
  const auto content = pattern(9000);
  place("", "a.bin", content);
  auto h = open_attr("a.bin");
  ASSERT_TRUE(files_->hydrate_placeholder(h, 0, -1, 0));
  EXPECT_TRUE(state("a.bin").hydrated);
  // A size change of hydrated content without DEHYDRATE is refused.
  FsMetadata meta;
  meta.file_size = 100;
  // The metadata says 100 bytes while 9000 are stored, and without the dehydrate flag those bytes
  // would no longer fit the size.
  auto r = files_->update_placeholder(h, &meta, {}, kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrorInvalidParameter);
  const auto identity = bytes_of("nieuw");
  // Drops the old bytes and sets the new size and identity in one call. The verify flag passes
  // because neither hydrating nor the refused update cleared the in-sync bit.
  ASSERT_TRUE(files_->update_placeholder(h, &meta, identity,
                                         kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync | kCfUpdateFlagDehydrate));
  auto s = state("a.bin");
  EXPECT_FALSE(s.hydrated);
  EXPECT_EQ(s.size, 100);
  EXPECT_EQ(s.identity, identity);
  // Not in sync: the verified update is refused.
  ASSERT_TRUE(files_->set_in_sync_state(h, kCfInSyncStateNotInSync, 0));
  // With null metadata and an empty identity nothing but the verify flag can cause a refusal. It
  // looks at the state before the call, so asking to mark the item in sync does not help.
  auto refused = files_->update_placeholder(h, nullptr, {}, kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrorCloudFileNotInSync);
}

}  // namespace
}  // namespace lockwren::platform::cf::test
