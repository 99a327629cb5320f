#pragma once
// Named threads of the Windows layer. The OS name is the spec name without
// "lockwren-", cut to the 15 bytes Linux allows ("ophalen-lokaal").
#include <pthread.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace lockwren::provider::win {

inline void name_this_thread(std::string_view name) {
  constexpr std::string_view kPrefix = "lockwren-";
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Starts a named thread; false when the system refuses one.
template <class F>
bool start_named_thread(std::string_view name, std::thread& out, F&& body) {
  try {
    out = std::thread([name = std::string(name), body = std::forward<F>(body)]() mutable {
      name_this_thread(name);
      body();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace lockwren::provider::win
