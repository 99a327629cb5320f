#include <lockwren/sync/transaction.hpp>

namespace lockwren::sync::detail {

TransactionFrame::TransactionFrame(Store& store)
    : lock_(store.mutex_), store_(store), transaction_(store.connection_, store) {}

TransactionFrame::~TransactionFrame() { rollback_if_open(); }

sqlite::Result<void> TransactionFrame::begin(TxMode mode) {
  return store_.connection_.execute_batch(mode == TxMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

sqlite::Result<void> TransactionFrame::commit() {
  auto committed = store_.connection_.execute_batch("COMMIT");
  rollback_if_open();
  return committed;
}

void TransactionFrame::rollback_if_open() noexcept {
  if (!store_.connection_.is_autocommit()) {
    // A failed rollback leaves nothing better to do; SQLite ends the
    // transaction itself when it cannot keep it.
    try {
      (void)store_.connection_.execute_batch("ROLLBACK");
    } catch (...) {
    }
  }
}

}  // namespace lockwren::sync::detail
