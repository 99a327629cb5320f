// The gate between a folder connection and the seam, over the model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <lockwren/provider/win/placeholders.hpp>
#include <lockwren/provider/win/seam_gate.hpp>

#include "provider_fixture.hpp"

namespace lockwren::provider::test {
namespace {

using namespace std::chrono_literals;

std::atomic<int> fetches_asked{0};

// A hydration through the gate waits for an answer nobody gives; closing
// waits for it, and once closed every call is refused without reaching the
// model, which itself goes on serving.
TEST_F(ProviderFixture, ClosingTheGateWaitsForTheCallInFlightAndRefusesEveryLaterCall) {
  place_file("", "a.bin", 8192, "a");
  const cf::CallbackRegistration table[] = {
      {cf::kCfCallbackTypeFetchData, [](const cf::CallbackInfo&, const cf::CallbackParameters&) { ++fetches_asked; }},
      {cf::kCfCallbackTypeNone, nullptr},
  };
  fetches_asked = 0;
  auto key = files_->connect_sync_root(root_, table, nullptr, 0);
  ASSERT_TRUE(key) << std::hex << key.error();
  auto gate = std::make_shared<win::SeamGate>(*files_);
  ASSERT_TRUE(gate->file_attributes(abs("a.bin")));

  std::atomic<bool> hydrated{false};
  std::atomic<bool> hydration_returned{false};
  std::thread reader([&] {
    hydrated = win::cf_hydrate(*gate, abs("a.bin")).has_value();
    hydration_returned = true;
  });
  for (int i = 0; i < 200 && fetches_asked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fetches_asked.load(), 1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate->close();
    closed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed.load());
  EXPECT_FALSE(hydration_returned.load());
  // The disconnect fails the transfer: the call returns, and the close with it.
  ASSERT_TRUE(files_->disconnect_sync_root(*key));
  reader.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(hydrated.load());

  auto after = gate->file_attributes(abs("a.bin"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), cf::kErrorCloudFileProviderNotRunning);
  EXPECT_FALSE(win::cf_hydrate(*gate, abs("a.bin")));
  EXPECT_TRUE(files_->file_attributes(abs("a.bin")));
}

}  // namespace
}  // namespace lockwren::provider::test
