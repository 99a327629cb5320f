#include <lockwren/sync/store/transaction.hpp>

#include <cassert>
#include <mutex>

#include <lockwren/client/async_worker.hpp>

namespace lockwren::sync::detail {

namespace {

// Checked before the mutex is taken: a transaction on an async worker waits
// for the connection and for the disk while the runtime's other tasks stall.
std::mutex& checked_mutex(std::mutex& mutex) {
  assert(!client::on_async_worker() && "the store is entered only from the blocking pool");
  return mutex;
}

}  // namespace

std::mutex& TransactionFrame::mutex_for(Store& store, TxMode mode) {
  return checked_mutex(mode == TxMode::deferred && store.reader_ ? store.read_mutex_ : store.mutex_);
}

sqlite::Connection& TransactionFrame::connection_for(Store& store, TxMode mode) {
  return mode == TxMode::deferred && store.reader_ ? *store.reader_ : store.connection_;
}

TransactionFrame::TransactionFrame(Store& store, TxMode mode)
    : mode_(mode), lock_(mutex_for(store, mode)), db_(connection_for(store, mode)), transaction_(db_, store) {}

TransactionFrame::~TransactionFrame() { rollback_if_open(); }

namespace {

// BEGIN and COMMIT as cached statements: every transaction would parse them anew.
sqlite::Result<void> run_cached(sqlite::Connection& connection, std::string_view sql) {
  auto done = connection.execute(sql);
  if (!done) return tl::unexpected(done.error());
  return {};
}

}  // namespace

sqlite::Result<void> TransactionFrame::begin() {
  return run_cached(db_, mode_ == TxMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

sqlite::Result<void> TransactionFrame::commit() {
  auto committed = run_cached(db_, "COMMIT");
  rollback_if_open();
  return committed;
}

void TransactionFrame::rollback_if_open() noexcept {
  if (!db_.is_autocommit()) {
    // A failed rollback leaves nothing better to do; SQLite ends the
    // transaction itself when it cannot keep it.
    try {
      (void)db_.execute_batch("ROLLBACK");
    } catch (...) {
    }
  }
}

}  // namespace lockwren::sync::detail
