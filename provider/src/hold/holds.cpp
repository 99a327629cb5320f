#include <lockwren/provider/holds.hpp>

#include <lockwren/provider/provider_state.hpp>

namespace lockwren::provider {

std::set<std::string> current_holds(ProviderState& state) {
  const auto now = state.clock().now();
  return state.with_inner([&](ProviderInner& inner) {
    std::set<std::string> held;
    for (auto it = inner.holds.begin(); it != inner.holds.end();) {
      if (it->second <= now) {
        it = inner.holds.erase(it);
      } else {
        held.insert(it->first);
        ++it;
      }
    }
    return held;
  });
}

}  // namespace lockwren::provider
