/*
 * Checks how errors of the cloud files model reach callers. One test compares a table of codes
 * with the errno each maps to; the other brings about real situations through the shell and the
 * cloud files calls and looks at the code that comes back. Its steps build on each other: "ph" and
 * "plain" are made first and used until the end.
 */
#include <future>

#include "cf/cf_fixture.hpp"

namespace lockwren::platform::cf::test {
namespace {

TEST(CfErrno, EachModelErrorHasTheMountedFacesErrno) {
  struct Row {
    HResult code;
    int error;
  };
  const Row rows[] = {
      {kErrorFileNotFound, ENOENT},
      {kErrorPathNotFound, ENOENT},
      {kErrorInvalidName, EINVAL},
      {kErrorFileExists, EEXIST},
      {kErrorAlreadyExists, EEXIST},
      {kErrorSharingViolation, EBUSY},
      {kErrorOplockNotGranted, EBUSY},
      {kErrorCloudFileInUse, EBUSY},
      {kErrorAccessDenied, EACCES},
      {kErrorCloudFileAccessDenied, EACCES},
      {kErrorCloudFileProviderNotRunning, EIO},
      {kErrorCloudFileUnsuccessful, EIO},
      {kErrorDirNotEmpty, ENOTEMPTY},
      {kErrorDiskFull, ENOSPC},
      {kErrorGenFailure, EIO},
      {kStatusUnsuccessful, EIO},
      {kStatusCloudFileNetworkUnavailable, ENETUNREACH},
      {kStatusCloudFileAccessDenied, EACCES},
      {kStatusIoTimeout, ETIMEDOUT},
  };
  // The code is printed in hex on failure, since several rows expect the same errno.
  for (const auto& r : rows) EXPECT_EQ(errno_of(r.code), r.error) << std::hex << r.code;
}

class CfErrors : public CfFixture {};

TEST_F(CfErrors, SituationsGiveTheirHresults) {
  place("", "ph", pattern(10));
  ASSERT_TRUE(shell_->create_file("plain", bytes_of("p")));
  // A placeholder entry that exists.
  PlaceholderCreateInfo again;
  // Upper case on purpose: it must clash with "ph", as names differing only in case are the same
  // name.
  again.relative_file_name = "PH";
  auto exists = files_->create_placeholders(root_, std::span(&again, 1), 0, nullptr);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), kErrorAlreadyExists);
  // The failure shows up twice, as the result of the call and in the entry itself.
  EXPECT_EQ(again.result, kErrorAlreadyExists);
  // A move onto an existing name without replace.
  auto onto = files_->move_file(abs("plain"), abs("ph"), 0);
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error(), kErrorAlreadyExists);
  // Placeholders under a missing folder.
  auto nowhere = files_->create_placeholders(abs("geen"), std::span(&again, 1), 0, nullptr);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), kErrorPathNotFound);
  // A transfer in flight makes changing Cf calls wait their turn.
  connect();
  // The provider records the fetch but sends no data, which keeps the transfer in flight for as
  // long as the test needs it.
  provider_.manual_fetch = true;
  // The read blocks until data or a cancel comes, so it needs its own thread.
  auto reader = std::async(std::launch::async, [&] { return shell_->read("ph"); });
  // Without this wait the update below could run before the transfer had begun, and would not be
  // refused.
  ASSERT_TRUE(provider_.wait_for(kCfCallbackTypeFetchData, 1));
  {
    auto h = open_attr("ph");
    auto busy = files_->update_placeholder(h, nullptr, bytes_of("x"), 0);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kErrorCloudFileInUse);
  }
  // Lets the blocked reader give up; no data is coming, and get() would otherwise keep waiting for
  // it.
  shell_->cancel_reads("ph");
  (void)reader.get();
  // Removing the root, a folder as a file, a file as a folder.
  EXPECT_EQ(files_->delete_file(abs("plain")).has_value(), true);
  ASSERT_TRUE(shell_->create_folder("map"));
  // Removing a file does not work on a folder, not even an empty one.
  EXPECT_EQ(files_->delete_file(abs("map")).error(), kErrorAccessDenied);
  auto sealed = files_->create_file(abs("map"), kFileGenericRead, kFileShareAll, kOpenExisting, 0);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), kErrorAccessDenied);  // a folder opens only with backup semantics
}

}  // namespace
}  // namespace lockwren::platform::cf::test
