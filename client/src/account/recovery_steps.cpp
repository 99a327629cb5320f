#include <lockwren/client/account/recovery_steps.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>

#include <lockwren/client/account/account_keys.hpp>
#include <lockwren/client/account/profile_store.hpp>

namespace lockwren::client::account {

namespace fs = std::filesystem;

namespace {

using Kind = FfiError::Kind;

FfiError storage(std::string detail) { return FfiError{Kind::storage, 0, std::move(detail)}; }

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Names beyond this many taken ones are not worth trying.
constexpr int kMaxSetAsideSuffix = 1000;

}  // namespace

tl::expected<fs::path, FfiError> require_absolute_path(const fs::path& path) {
  if (!path.is_absolute()) return tl::unexpected(storage("path"));
  return path;
}

std::string unix_time_string() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? std::to_string(seconds) : std::string("0");
}

bool profile_exists(const fs::path& data_dir) { return present(data_dir / kProfileFileName); }

tl::expected<fs::path, FfiError> set_aside_data_dir(const fs::path& data_dir, std::string_view time) {
  fs::path dir = data_dir;
  if (!dir.has_filename()) dir = dir.parent_path();  // "…/Lockwren/" names the same directory
  const std::string base = dir.filename().string() + std::string(kSetAsideInfix) + std::string(time);
  for (int n = 1; n <= kMaxSetAsideSuffix; ++n) {
    const fs::path target = dir.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over an existing name: rename(2) would replace an empty directory.
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST && errno != ENOTEMPTY) return tl::unexpected(storage("io"));
  }
  return tl::unexpected(storage("io"));
}

tl::expected<bool, FfiError> set_aside_unfinished_signup(const fs::path& data_dir) {
  if (profile_exists(data_dir)) return false;
  const bool leftovers = present(data_dir / kKekFileName) || present(data_dir / kRecoveryCheckFileName) ||
                         present(data_dir / kDeviceFileName);
  if (!leftovers) return false;
  auto moved = set_aside_data_dir(data_dir, unix_time_string());
  if (!moved) return tl::unexpected(std::move(moved.error()));
  return true;
}

std::string flow_error_text(const FlowFailure& failure) {
  if (const auto* text = std::get_if<std::string>(&failure)) return *text;
  return user_error_text(std::get<FfiError>(failure));
}

std::string password_too_short_text() {
  return "Kies een wachtwoord van minstens " + std::to_string(kMinPasswordChars) +
         " tekens. Drie of vier woorden achter elkaar is goed.";
}

boost::asio::awaitable<tl::expected<void, FlowFailure>> choose_recovery_password(boost::asio::thread_pool& pool,
                                                                                 FlowState& flow, fs::path data_dir,
                                                                                 bool& data_dir_set_aside,
                                                                                 core::SecretString new_password,
                                                                                 core::SecretString repeated) {
  using Result = tl::expected<void, FlowFailure>;
  const auto fail = [](FlowFailure failure) { return Result(tl::unexpected(std::move(failure))); };
  if (!flow.recovery || !flow.recovery->handle || flow.recovery->step != 2 || !flow.recovery->email) {
    co_return fail(std::string(kNotYetText));
  }
  if (count_chars(core::text_of(new_password)) < kMinPasswordChars) co_return fail(password_too_short_text());
  if (new_password != repeated) co_return fail(std::string(kPasswordsDifferText));

  if (profile_exists(data_dir)) {
    auto moved = set_aside_data_dir(data_dir, unix_time_string());
    if (!moved) co_return fail(std::move(moved.error()));
    data_dir_set_aside = true;
  }
  if (auto unfinished = set_aside_unfinished_signup(data_dir); !unfinished) {
    co_return fail(std::move(unfinished.error()));
  }

  PendingRecovery recovery = *flow.recovery->handle;
  auto enrolment = co_await complete_recovery(pool, data_dir, new_password, std::move(recovery));
  if (!enrolment) co_return fail(std::move(enrolment.error()));

  flow.recovery->handle.reset();
  flow.recovery->step = 3;
  EnrolmentRecord record;
  record.handle = std::move(*enrolment);
  record.ready = 1;
  record.email = flow.recovery->email;
  record.account_kind = "user";
  record.password = std::move(new_password);
  flow.enrolment = std::move(record);
  co_return Result{};
}

}  // namespace lockwren::client::account
