#pragma once
// The transaction frames through which every read and write of the local
// state runs, on the calling thread:
//
//   auto n = with_write_tx(store, [&](Transaction& tx) -> tl::expected<std::int64_t, SyncError> {
//     return tx.db().execute("DELETE FROM leases WHERE until_ms < ?1", {tx.now_ms()});
//   });
//
// with_write_tx runs "BEGIN IMMEDIATE" (the write lock is taken at once,
// waiting up to the 5-second busy timeout), with_read_tx "BEGIN DEFERRED" on
// the store's query-only reader, so a read closure cannot write.
// The closure returns tl::expected<T, SyncError>; on success the frame runs
// "COMMIT", on an error it rolls back and returns the closure's error
// unchanged. A failed BEGIN or COMMIT is a storage error; there is no retry.
// An exception escaping from the closure rolls back while unwinding and
// leaves the store usable. The connection's mutex is held throughout: a closure
// does only database work and quick computation and never opens another
// transaction on the same store.
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include <lockwren/sync/store/store.hpp>

namespace lockwren::sync {

// The open transaction a closure works in.
class Transaction {
 public:
  sqlite::Connection& db() noexcept { return db_; }
  const Store& store() const noexcept { return store_; }
  std::int64_t now_ms() const { return store_.now_ms(); }

 private:
  friend class detail::TransactionFrame;
  Transaction(sqlite::Connection& db, const Store& store) noexcept : db_(db), store_(store) {}

  sqlite::Connection& db_;
  const Store& store_;
};

namespace detail {

enum class TxMode { deferred, immediate };

template <class R>
struct IsSyncResult : std::false_type {};
template <class T>
struct IsSyncResult<tl::expected<T, SyncError>> : std::true_type {};

// Holds the store's mutex for its lifetime; rolls back a transaction that is
// still open when it is destroyed.
class TransactionFrame {
 public:
  // A deferred frame works on the store's reader when it has one.
  TransactionFrame(Store& store, TxMode mode);
  ~TransactionFrame();
  TransactionFrame(const TransactionFrame&) = delete;
  TransactionFrame& operator=(const TransactionFrame&) = delete;

  sqlite::Result<void> begin();
  // COMMIT; when it fails and leaves the transaction open, ROLLBACK.
  sqlite::Result<void> commit();
  void rollback_if_open() noexcept;
  Transaction& transaction() noexcept { return transaction_; }

 private:
  static std::mutex& mutex_for(Store& store, TxMode mode);
  static sqlite::Connection& connection_for(Store& store, TxMode mode);

  TxMode mode_;
  std::unique_lock<std::mutex> lock_;
  sqlite::Connection& db_;
  Transaction transaction_;
};

template <class F>
auto run_in_transaction(Store& store, TxMode mode, F&& body) -> std::invoke_result_t<F&, Transaction&> {
  using R = std::invoke_result_t<F&, Transaction&>;
  static_assert(IsSyncResult<R>::value, "a transaction closure returns tl::expected<T, SyncError>");
  TransactionFrame frame(store, mode);
  if (auto begun = frame.begin(); !begun) return R(tl::unexpect, std::move(begun.error()));
  R result = body(frame.transaction());
  if (!result) {
    frame.rollback_if_open();
    return result;
  }
  if (auto committed = frame.commit(); !committed) return R(tl::unexpect, std::move(committed.error()));
  return result;
}

}  // namespace detail

template <class F>
auto with_write_tx(Store& store, F&& body) {
  return detail::run_in_transaction(store, detail::TxMode::immediate, std::forward<F>(body));
}

template <class F>
auto with_read_tx(Store& store, F&& body) {
  return detail::run_in_transaction(store, detail::TxMode::deferred, std::forward<F>(body));
}

}  // namespace lockwren::sync
