/*
 * Checks how a device's standing in a folder is decided when several conditions hold at once. Each
 * case builds a bare unit view from four switches (rotation, role, registration, revocation) and
 * compares the single answer of writer_standing, so the table fixes the order in which the
 * conditions win. A last test pins the Dutch text shown to a revoked device.
 */
#include <gtest/gtest.h>

#include "push/writer_standing.hpp"

#include "local_state.hpp"

namespace lockwren::sync::test::writer_standing_test {
namespace {

const Uuid kMe = id_of(0x0A);
const Uuid kMyWriter = id_of(0x0B);

struct StandingCase {
  const char* name;
  bool rotation;
  std::optional<core::Role> role;
  bool registered;
  bool revoked;
  WriterStanding expected;
};

class Standing : public ::testing::TestWithParam<StandingCase> {};

// The cases overlap on purpose: with rotation and revocation both set, rotation wins; a registered
// writer that is also revoked counts as revoked; a registered viewer stays a viewer.
TEST_P(Standing, FirstMatchingCheckDecides) {
  client::tree::UnitView view;
  view.folder_info.rotation_required = GetParam().rotation;
  if (GetParam().role) view.state.members[kMe] = *GetParam().role;
  // An empty entry is enough, since the case expects registration to follow from the key being
  // present.
  if (GetParam().registered) view.state.writers[{kMe, kMyWriter}] = core::WriterEntry{};
  if (GetParam().revoked) view.state.revoked_writers.insert({kMe, kMyWriter});
  EXPECT_EQ(writer_standing(view, kMe, kMyWriter), GetParam().expected);
}

// The case name becomes part of the gtest name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Standing,
    ::testing::Values(
        StandingCase{"rotation_before_revocation", true, core::Role::Writer, false, true,
                     WriterStanding::rotation_required},
        StandingCase{"not_member", false, std::nullopt, true, false, WriterStanding::not_member},
        StandingCase{"viewer", false, core::Role::Viewer, true, false, WriterStanding::viewer},
        StandingCase{"revoked_before_registered", false, core::Role::Writer, true, true, WriterStanding::revoked},
        StandingCase{"registered", false, core::Role::Owner, true, false, WriterStanding::registered},
        StandingCase{"unregistered", false, core::Role::Writer, false, false, WriterStanding::unregistered}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Standing, RevokedDeviceTextEndsWithTheHint) {
  EXPECT_EQ(revoked_device_text(),
            "Dit apparaat is in deze map ingetrokken en kan daar niet meer schrijven. Alleen een nieuw apparaat kan "
            "daar weer schrijven: voer `lockwren logout --forget-device` uit en log daarna opnieuw in.");
}

}  // namespace
}  // namespace lockwren::sync::test::writer_standing_test
