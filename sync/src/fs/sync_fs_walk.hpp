#pragma once
// Test hook of the Linux SyncFs: forbids openat2 so the O_NOFOLLOW walk that
// older kernels get is exercised too.
namespace lockwren::sync::detail {

void allow_openat2(bool allowed);

}  // namespace lockwren::sync::detail
