#pragma once
// The runtime's io_context is run by several workers without a strand, so
// its tasks already resume on any thread: the blocking pool may resume an
// awaiting task on the pool thread that ran its work instead of waking a
// worker for it (see blocking.cpp). The runtime allows that for its context
// while it runs and ends it before it stops.
namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lockwren::client::detail {

void allow_pool_resumption(const boost::asio::io_context& context) noexcept;
void end_pool_resumption(const boost::asio::io_context& context) noexcept;
bool pool_resumption_allowed(const boost::asio::io_context& context) noexcept;

}  // namespace lockwren::client::detail
