#include <lockwren/core/bytes.hpp>

#include <cstdint>
#include <new>

#include <sodium.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace lockwren::core {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

#if defined(__linux__)
namespace {
std::size_t page_rounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* allocate_large(std::size_t bytes) {
  // Mapped with room to spare, then trimmed to a start on a huge-page boundary.
  const std::size_t length = page_rounded(bytes);
  const std::size_t span = length + kLargeBufferBytes;
  if (span < length) throw std::bad_alloc();
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargeBufferBytes - 1) & ~(std::uintptr_t{kLargeBufferBytes} - 1);
  const std::size_t head = aligned - start;
  if (head != 0) ::munmap(raw, head);
  if (span - head - length != 0) ::munmap(reinterpret_cast<void*>(aligned + length), span - head - length);
  // Only whole huge pages: a short tail stays in small pages. A refusal
  // leaves small pages, which work the same.
  const std::size_t whole = length / kLargeBufferBytes * kLargeBufferBytes;
  if (whole != 0) ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void deallocate_large(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, page_rounded(bytes));
}
#else
void* allocate_large(std::size_t bytes) { return ::operator new(bytes); }
void deallocate_large(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif

Bytes concat_bytes(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool from_hex(std::string_view hex, Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    result.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  out = std::move(result);
  return true;
}

}  // namespace lockwren::core
