// A device of the account that is no writer yet in a unit another device
// made registers itself before its first push, against the loopback server.
#include "push/writer_standing.hpp"

#include <gtest/gtest.h>

#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/sync/engine/engine.hpp>
#include <lockwren/sync/pull/pull.hpp>

#include "other_device.hpp"
#include "own_folder.hpp"

namespace lockwren::sync::self_registration_test {
namespace {

namespace tree = client::tree;
using test::run_task;

// Tests how a device's standing in a unit decides whether a push goes on, waits, fails or first
// registers the device. Two table-driven suites check the plain mappings: registration_step from a
// client result and standing_step from a known standing. The SelfRegistration tests run the whole
// path: pull the unit, take its view, hand that to check_writer_standing and count the POSTs in
// the server's request log. A view shows the unit as of its pull, so a new pull is needed before a
// registration can be seen in it.
struct RegistrationCase {
  const char* name;
  client::ClientResult<void> result;
  StandingStep expected;
};

class AfterRegistration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(AfterRegistration, WaitsOrFailsEveryOpByTheError) {
  EXPECT_EQ(registration_step(GetParam().result), GetParam().expected);
}

// Too busy and a lost membership both arrive as Refused, so the text is all that registration_step
// has to tell them apart.
client::ClientResult<void> refused(std::string text) {
  return tl::unexpected(client::ClientError(client::ClientError::Refused{std::move(text)}));
}
// The second text is the same for each kind, so the differing steps in the table can come only
// from the kind.
client::ClientResult<void> api(std::string kind) {
  return tl::unexpected(client::ClientError(client::ClientError::Api{std::move(kind), "nee"}));
}

// Of the two refusals, the one with kTooBusyText postpones as busy, while the other fails every op
// and passes its text on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterRegistration,
    ::testing::Values(
        RegistrationCase{"registered", {}, StandingStep{StandingStep::Registered{}}},
        RegistrationCase{"too_busy_waits", refused(std::string(tree::kTooBusyText)),
                         StandingStep{StandingStep::Postpone{WaitKind::busy}}},
        RegistrationCase{"transport", tl::unexpected(client::ClientError(client::ClientError::Transport{"weg"})),
                         StandingStep{StandingStep::Postpone{WaitKind::offline}}},
        RegistrationCase{"forbidden", api("forbidden"), StandingStep{StandingStep::Postpone{WaitKind::unavailable}}},
        RegistrationCase{"read_only", api("read_only"), StandingStep{StandingStep::Postpone{WaitKind::read_only}}},
        RegistrationCase{"refused", refused("Je bent geen lid (meer) van deze map."),
                         StandingStep{StandingStep::FailAll{"Je bent geen lid (meer) van deze map."}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty expected means that the standing alone settles nothing and a registration has to be
// tried first.
struct StepCase {
  const char* name;
  WriterStanding standing;
  std::optional<StandingStep> expected;
};

class StepOfStanding : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepOfStanding, OnlyAnUnregisteredDeviceNeedsTheRegistration) {
  EXPECT_EQ(standing_step(GetParam().standing), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepOfStanding,
    ::testing::Values(
        StepCase{"rotation", WriterStanding::rotation_required,
                 StandingStep{StandingStep::Postpone{WaitKind::rotation_required}}},
        StepCase{"not_member", WriterStanding::not_member, StandingStep{StandingStep::Postpone{WaitKind::unavailable}}},
        StepCase{"viewer", WriterStanding::viewer, StandingStep{StandingStep::Postpone{WaitKind::read_only}}},
        StepCase{"revoked", WriterStanding::revoked, StandingStep{StandingStep::FailAll{revoked_device_text()}}},
        StepCase{"registered", WriterStanding::registered, StandingStep{StandingStep::GoOn{}}},
        StepCase{"unregistered", WriterStanding::unregistered, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class SelfRegistration : public test::LoadedFolderTest {
 protected:
  // A fatal assertion only leaves the function it stands in, so each helper is wrapped to stop the
  // setup here when it fails. The folder comes last because it needs both the open engine and the
  // other device.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    other_ = test::other_device(setup_);
    ASSERT_NO_FATAL_FAILURE(
        keep_folder(test::other_loaded_folder(runtime_, engine_, other_, "Gedeeld", test::FolderLoad::listed)));
  }

  // The pull has to come before the view is taken, and any status but the default one counts as a
  // failure. Errors are thrown because gtest's fatal assertions work only in functions that return
  // void.
  tree::UnitView pulled_view() {
    auto report = run_task(runtime_, pull_unit(engine_, unit_, PullOptions{true, false, false}));
    if (!report || report->status != FolderStatus{}) throw std::runtime_error("pull");
    auto view = take_unit_view(*engine_, unit_);
    if (!view) throw std::runtime_error("no view");
    return std::move(*view);
  }

  // Throws the error's text, so a failed check ends the test with its reason and only a real step
  // is compared.
  StandingStep check(tree::UnitView& view) {
    auto step = run_task(runtime_, check_writer_standing(*engine_, view));
    if (!step) throw std::runtime_error(sync_error_text(step.error()));
    return *step;
  }

  // Counts every POST to the unit's /changes path that the log holds, whichever device sent it.
  // Clear the log just before the call under test, or earlier requests count too.
  std::size_t offers() {
    std::size_t n = 0;
    for (const auto& entry : setup_.server().driver().request_log()) {
      n += entry["method"].get<std::string>() == "POST" &&
                   entry["path"].get<std::string>() == test::ts::ServerDriver::folder_path(unit_) + "/changes"
               ? 1
               : 0;
    }
    return n;
  }

  test::OtherDevice other_;
};

TEST_F(SelfRegistration, AnUnregisteredDeviceRegistersOnceAndThenGoesOn) {
  tree::UnitView view = pulled_view();
  // Guards the starting point: the pull alone must not have registered the device, or the step
  // below would prove nothing.
  ASSERT_EQ(writer_standing(view, engine_->identity.user_id, engine_->identity.writer_id),
            WriterStanding::unregistered);
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(check(view), StandingStep{StandingStep::Registered{}});
  EXPECT_EQ(offers(), 1u);

  // The first view dates from before the registration. Only this new pull shows the device as a
  // writer, after which the check goes on without sending another offer.
  tree::UnitView next = pulled_view();
  EXPECT_EQ(writer_standing(next, engine_->identity.user_id, engine_->identity.writer_id), WriterStanding::registered);
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(check(next), StandingStep{StandingStep::GoOn{}});
  EXPECT_EQ(offers(), 0u);
  EXPECT_TRUE(engine_->keys.value.secrets.known_heads.contains(unit_)) << "the new head is remembered";
}

TEST_F(SelfRegistration, FiveChainConflictsWaitBusyAndALaterRoundRegisters) {
  tree::UnitView view = pulled_view();
  // Five faults meet five attempts. A sixth would have met no fault, so the count of 5 together
  // with busy shows that the check gives up there. The faults are then used up and the later round
  // gets through.
  setup_.server().driver().control("/_test/faults", {{"method", "POST"},
                                                     {"path", test::ts::ServerDriver::folder_path(unit_) + "/changes"},
                                                     {"action", "chain_conflict"},
                                                     {"times", 5}});
  setup_.server().driver().clear_request_log();
  EXPECT_EQ(check(view), StandingStep{StandingStep::Postpone{WaitKind::busy}});
  EXPECT_EQ(offers(), 5u);

  tree::UnitView later = pulled_view();
  EXPECT_EQ(check(later), StandingStep{StandingStep::Registered{}});
}

TEST_F(SelfRegistration, AnUnreachableServerPostponesOffline) {
  tree::UnitView view = pulled_view();
  // Set after the pull and only for POSTs to /changes, so it is the registration itself that loses
  // its connection.
  setup_.server().driver().control(
      "/_test/faults",
      {{"method", "POST"}, {"path", test::ts::ServerDriver::folder_path(unit_) + "/changes"}, {"action", "drop"}});
  EXPECT_EQ(check(view), StandingStep{StandingStep::Postpone{WaitKind::offline}});
}

}  // namespace
}  // namespace lockwren::sync::self_registration_test
