// Opening the engine behind a facade and signing the device out, against the
// loopback server.
#include <lockwren/ffi/engine_open.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include <lockwren/client/runtime.hpp>
#include <lockwren/ffi/ffi_errors.hpp>

#include "engine_setup.hpp"

namespace lockwren::ffi {
namespace {

using Kind = FfiError::Kind;
using sync::test::run_task;

// Each helper runs one awaitable FFI call to its end on the shared runtime, so a test reads a
// plain result. Calls take the key by value and move it on, which is why the tests ask for
// unsealed_kek() again before every call.
class EngineOpenTest : public ::testing::Test {
 protected:
  FfiResult<std::shared_ptr<EngineFacade>> open(core::SecretBytes kek) {
    return run_task(runtime_, ffi::open_engine(runtime_, setup_.options(), std::move(kek)));
  }
  FfiResult<void> logout(const std::string& data_dir, const std::string& database, core::SecretBytes kek) {
    return run_task(runtime_, ffi::logout_device(runtime_, data_dir, database, std::move(kek), false));
  }

  // Members are destroyed in reverse order, so setup_ goes first while the runtime still exists.
  // Keep this order of declaration.
  client::Runtime runtime_;
  sync::test::EngineSetup setup_;
};

TEST_F(EngineOpenTest, TheOpenedEngineIsServedByAFacadeOnTheSameRuntime) {
  auto facade = open(setup_.unsealed_kek());
  ASSERT_TRUE(facade) << client::account::ffi_error_kind_name(facade.error().kind);
  // The addresses are compared, so the facade must refer to the very runtime it was given and not
  // to another one.
  EXPECT_EQ(&(*facade)->runtime(), &runtime_);
  EXPECT_EQ((*facade)->pending_op_count().value(), 0u);
}

TEST_F(EngineOpenTest, AShortKeyAndAnotherKeyAreRefusedAsTheirKinds) {
  core::SecretBytes short_key = setup_.unsealed_kek();
  // 31 bytes is one short of the 32 that the next key has. Length is judged first and gives
  // internal with "kek_length"; a key of the right length that does not fit gives wrong_kek.
  short_key.resize(31);
  EXPECT_EQ(open(std::move(short_key)).error(), (FfiError{Kind::internal, 0, "kek_length"}));
  EXPECT_EQ(open(core::SecretBytes(32)).error(), FfiError{Kind::wrong_kek});
  EXPECT_FALSE(std::filesystem::exists(setup_.database())) << "nothing was opened";
}

TEST_F(EngineOpenTest, SigningOutRemovesTheLocalStateAndKeepsTheProfile) {
  {
    // The inner scope drops this facade before the sign-out below removes the database it works
    // on.
    auto facade = open(setup_.unsealed_kek());
    ASSERT_TRUE(facade);
  }
  ASSERT_TRUE(std::filesystem::exists(setup_.database()));
  // A relative data directory is refused with the detail "path". The call that follows succeeds on
  // the same database, so the refusal did not stand in the way of a later sign-out.
  EXPECT_EQ(logout("gegevens", setup_.database().string(), setup_.unsealed_kek()).error(),
            (FfiError{Kind::storage, 0, "path"}));
  auto done = logout(setup_.profile_dir().string(), setup_.database().string(), setup_.unsealed_kek());
  ASSERT_TRUE(done) << client::account::ffi_error_kind_name(done.error().kind) << " " << done.error().text;
  EXPECT_FALSE(std::filesystem::exists(setup_.database()));
  EXPECT_TRUE(std::filesystem::exists(setup_.profile_dir() / "profiel.json"));
}

TEST_F(EngineOpenTest, AStepUpAnswersItsChallengeOnceAndARefusedCodeIsNoRejectedSession) {
  auto facade = open(setup_.unsealed_kek());
  ASSERT_TRUE(facade);
  auto finish = [&](const std::string& code) {
    return run_task(runtime_, (*facade)->step_up_finish(core::SecretString(code.begin(), code.end())));
  };
  // Answering before any step_up_start gives the same kind as a wrong code, so a caller cannot
  // tell the two apart by kind.
  EXPECT_EQ(finish("123456").error(), FfiError{Kind::wrong_code}) << "no challenge yet";

  auto started = run_task(runtime_, (*facade)->step_up_start());
  ASSERT_TRUE(started) << client::account::ffi_error_kind_name(started.error().kind);
  EXPECT_EQ(started->factor_kinds, std::vector<std::uint8_t>{0});
  std::string wrong = setup_.server().driver().totp_code("ada@voorbeeld.nl");
  // Changing the first digit makes the code differ from the one just computed: 123456 becomes
  // 023456, and 023456 becomes 123456.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(finish(wrong).error(), FfiError{Kind::wrong_code});
  EXPECT_FALSE((*facade)->session_rejected());
  // The code is right this time, yet the refused attempt already consumed the challenge. A caller
  // has to run step_up_start again after each wrong code.
  EXPECT_EQ(finish(setup_.server().driver().totp_code("ada@voorbeeld.nl")).error(), FfiError{Kind::wrong_code})
      << "the challenge was used up";

  ASSERT_TRUE(run_task(runtime_, (*facade)->step_up_start()));
  ASSERT_TRUE(run_task(runtime_, (*facade)->step_up_start())) << "a second start replaces the first token";
  auto done = finish(setup_.server().driver().totp_code("ada@voorbeeld.nl"));
  EXPECT_TRUE(done) << client::account::ffi_error_kind_name(done.error().kind);
}

}  // namespace
}  // namespace lockwren::ffi
