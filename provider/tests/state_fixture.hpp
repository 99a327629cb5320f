#pragma once
// A provider state over a real sync root (the model, SimShell), a small
// runtime and a loop clock the test advances. No engine: the tests that use
// this fixture keep clear of engine calls.
#include <memory>

#include <lockwren/client/runtime.hpp>
#include <lockwren/provider/provider_state.hpp>
#include "fake_loop_clock.hpp"
#include "provider_fixture.hpp"

namespace lockwren::provider::test {

class StateFixture : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (HasFatalFailure()) return;
    fs_ = std::make_shared<win::WinFs>(*files_, root_, std::make_shared<win::SuppressionSet>());
    ProviderOptions options;
    options.runtime = &runtime_;
    options.root_path = root_;
    options.temp_dir = base_ / "tmp";
    options.clock = clock_;
    state_ = new_provider_state(nullptr, fs_, options);
  }

  void TearDown() override {
    runtime_.stop();
    state_.reset();
    ProviderFixture::TearDown();
  }

  client::Runtime runtime_{client::Runtime::Options{2, 2}};
  std::shared_ptr<FakeLoopClock> clock_ = std::make_shared<FakeLoopClock>();
  std::shared_ptr<win::WinFs> fs_;
  std::shared_ptr<ProviderState> state_;
};

}  // namespace lockwren::provider::test
