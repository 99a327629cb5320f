// Large buffers (content blocks, large secrets) are mapped on their own and
// left out of core dumps; the kernel's view of the mapping says so.
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/spare_buffers.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace lockwren::core::large_buffer_dump_test {
namespace {

// The VmFlags line of the mapping holding p, or empty when none does.
std::string vm_flags_of(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= address && address < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

TEST(LargeBuffers, AreLeftOutOfCoreDumps) {
  for (const std::size_t bytes : {kLargeBufferBytes, kLargeBufferBytes * 2 + 4096}) {
    void* p = allocate_large(bytes);
    const std::string flags = vm_flags_of(p);
    deallocate_large(p, bytes);
    ASSERT_FALSE(flags.empty()) << "no mapping found";
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  }
}

TEST(LargeBuffers, KeptMappingsAreUnmappedWhenReleased) {
  void* p = allocate_large(kLargeBufferBytes);
  deallocate_large(p, kLargeBufferBytes);
  ASSERT_FALSE(vm_flags_of(p).empty()) << "the freed buffer was not kept";
  release_spare_buffers();
  EXPECT_TRUE(vm_flags_of(p).empty());
}

TEST(LargeBuffers, AKeptMappingStaysOutOfCoreDumps) {
  void* first = allocate_large(kLargeBufferBytes);
  deallocate_large(first, kLargeBufferBytes);
  void* again = allocate_large(kLargeBufferBytes);
  const std::string flags = vm_flags_of(again);
  deallocate_large(again, kLargeBufferBytes);
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
}

}  // namespace
}  // namespace lockwren::core::large_buffer_dump_test
