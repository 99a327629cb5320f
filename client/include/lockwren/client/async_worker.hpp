#pragma once
// Whether the calling thread is an async worker of some Runtime (not its
// blocking pool): blocking work there stalls every task of the runtime.
namespace lockwren::client {

bool on_async_worker() noexcept;

}  // namespace lockwren::client
