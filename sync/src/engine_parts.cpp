/*
 * Small helpers for an engine: a label for each instance, two checks on values handed in, and the
 * release of a unit's lease as a job on the store.
 */
#include <lockwren/sync/engine_parts.hpp>

#include <unistd.h>

#include <atomic>

#include <lockwren/sync/leases.hpp>
#include <lockwren/sync/run_on_store.hpp>
#include <lockwren/sync/transaction.hpp>

namespace lockwren::sync {

// The counter is shared by the whole process, whatever the name: with pid 4711, a first call for
// "a" gives "a-4711" and a following one for "b" gives "b-4711-1".
std::string engine_instance_label(std::string_view name) {
  static std::atomic<std::uint32_t> opened{0};
  const std::uint32_t n = opened.fetch_add(1);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::string label = std::string(name) + "-" + std::to_string(pid);
  if (n != 0) label += "-" + std::to_string(n);
  return label;
}

tl::expected<core::Key32, SyncError> writer_secret_array(core::ByteView secret) {
  if (secret.size() != core::Key32::size()) {
    return tl::unexpected(SyncError::Crypto{"De schrijverssleutel heeft niet de juiste lengte."});
  }
  return core::Key32::from(secret);
}

// Matches the whole stored text, so rewording kRenameLapsedText stops errors recorded under the
// old wording from being recognised; no error gives false.
bool is_rename_lapsed_error(const std::optional<std::string>& op_error) {
  return op_error && *op_error == kRenameLapsedText;
}

boost::asio::awaitable<tl::expected<void, SyncError>> release_unit_lease(
    boost::asio::thread_pool& pool, std::shared_ptr<Store> store, Uuid unit_id, std::string holder) {
  auto release = [unit_id, holder = std::move(holder)](Store& s) -> tl::expected<void, SyncError> {
    return with_write_tx(s, [&](Transaction& tx) -> tl::expected<void, SyncError> {
      // A success value is dropped; callers learn only of errors.
      auto released = release_lease(tx.db(), unit_id, holder);
      if (!released) return tl::unexpected(std::move(released.error()));
      return {};
    });
  };
  co_return co_await run_on_store(pool, std::move(store), release);
}

}  // namespace lockwren::sync
