#pragma once
// Watches the memory the program gives back to the allocator for a marker
// text: a copy of a secret that was freed without being wiped first. It uses
// AddressSanitizer's free hook, which runs while the block is still readable;
// without AddressSanitizer available() is false.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" void __sanitizer_print_stack_trace();
#endif

namespace lockwren::app::testing {

class FreedMemoryWatch {
 public:
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    return installed;
#else
    return false;
#endif
  }

  // From now on counts the freed blocks that hold `marker` (at most 63 bytes).
  explicit FreedMemoryWatch(std::string_view marker) {
    State& s = state();
    s.length = marker.size() < sizeof s.marker ? marker.size() : sizeof s.marker - 1;
    std::memcpy(s.marker, marker.data(), s.length);
    s.found.store(0);
    s.armed.store(available());
  }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch() { state().armed.store(false); }

  // The blocks found so far.
  int found() const { return state().found.load(); }

 private:
  struct State {
    std::atomic<bool> armed{false};
    std::atomic<int> found{0};
    char marker[64] = {};
    std::size_t length = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  // The sanitizer takes the two hooks only as a pair.
  static void on_malloc(const volatile void*, std::size_t) {}
  static void on_free(const volatile void* block) {
#if defined(__SANITIZE_ADDRESS__)
    State& s = state();
    if (block == nullptr || !s.armed.load() || s.length == 0) return;
    const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
    const std::size_t size = __sanitizer_get_allocated_size(block);
    if (::memmem(bytes, size, s.marker, s.length) != nullptr) {
      s.found.fetch_add(1);
      __sanitizer_print_stack_trace();  // where the copy was freed
    }
#else
    (void)block;
#endif
  }
};

}  // namespace lockwren::app::testing
