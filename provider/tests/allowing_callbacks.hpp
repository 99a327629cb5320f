#pragma once
// The Windows side of a connection that allows every deletion and rename
// and serves no content.
#include <lockwren/provider/win/connection.hpp>

namespace lockwren::provider::test {

struct AllowingCallbacks final : win::CloudFilesHandler {
  void fetch_data(win::FetchInfo, win::FetchRequest) override {}
  win::CallbackVerdict notify_delete(const win::DeleteNotice&) override { return win::CallbackVerdict::allow; }
  void notify_delete_completion(const win::DeleteCompletion&) override {}
  win::CallbackVerdict notify_rename(const win::RenameNotice&) override { return win::CallbackVerdict::allow; }
  void cancel_fetch_data(const win::CancelFetch&) override {}
};

}  // namespace lockwren::provider::test
