// The end-to-end frame itself: a fresh program in its own XDG tree, against
// the loopback server.
#include <gtest/gtest.h>

#include "test_app.hpp"

namespace lockwren::app::testing {
namespace {

TEST(TestAppFrame, AFreshProgramLivesInItsOwnTreeAndShowsTheWelcome) {
  TestApp app;
  EXPECT_TRUE(app.paths().data_dir.string().starts_with(std::getenv("XDG_DATA_HOME")));
  EXPECT_EQ(app.paths().sync_root, app.home() / "Lockwren");
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  EXPECT_EQ(app.view("toestand")["screen"], "welkom");
  EXPECT_NE(app.invitation_link("anna@voorbeeld.nl").find("/uitnodiging#"), std::string::npos);
  EXPECT_FALSE(app.host().local_files().profile_exists());
}

}  // namespace
}  // namespace lockwren::app::testing
