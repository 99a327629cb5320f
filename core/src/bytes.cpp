#include <lockwren/core/bytes.hpp>
#include <lockwren/core/core_dumps.hpp>
#include <lockwren/core/hex_digits.hpp>
#include <lockwren/core/spare_buffers.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <new>

#include <sodium.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/prctl.h>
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

// Large mappings let go, kept for the next buffer of the same length: a
// fresh mapping faults its pages in again, and in a virtual machine memory
// the process has not touched lately can cost more per block than sealing
// it. A buffer that held secrets comes here wiped (the wiping allocator
// zeroes it first). About as many blocks as an upload has under way at once;
// the oldest goes first.
class SpareMappings {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{40} << 20;
  static constexpr std::size_t kSlots = 16;

  void* take(std::size_t length) noexcept {
    std::lock_guard lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (kept_[i].length != length) continue;
      void* p = kept_[i].p;
      drop(i);
      return p;
    }
    return nullptr;
  }

  // Keeps p when there is room for it (made by unmapping the oldest).
  bool keep(void* p, std::size_t length) noexcept {
    if (length > kKeptBytes) return false;
    std::lock_guard lock(mutex_);
    while (count_ == kSlots || kept_bytes_ + length > kKeptBytes) {
      ::munmap(kept_[0].p, kept_[0].length);
      drop(0);
    }
    kept_[count_++] = Mapping{p, length};
    kept_bytes_ += length;
    return true;
  }

  void release() noexcept {
    std::lock_guard lock(mutex_);
    while (count_ != 0) {
      ::munmap(kept_[0].p, kept_[0].length);
      drop(0);
    }
  }

 private:
  struct Mapping {
    void* p = nullptr;
    std::size_t length = 0;
  };
  void drop(std::size_t i) noexcept {
    kept_bytes_ -= kept_[i].length;
    for (std::size_t k = i + 1; k < count_; ++k) kept_[k - 1] = kept_[k];
    --count_;
  }

  std::mutex mutex_;
  std::array<Mapping, kSlots> kept_{};
  std::size_t count_ = 0;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: a buffer may be freed after every other static has gone.
SpareMappings& spare_mappings() {
  static auto* spare = new SpareMappings;
  return *spare;
}
}  // namespace

void* allocate_large(std::size_t bytes) {
  const std::size_t length = page_rounded(bytes);
  if (void* kept = spare_mappings().take(length)) return kept;
  // Mapped with room to spare, then trimmed to a start on a huge-page boundary.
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
  // Content blocks and large secrets stay out of core files.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_DONTDUMP);
  return reinterpret_cast<void*>(aligned);
}

void deallocate_large(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t length = page_rounded(bytes);
  if (!spare_mappings().keep(p, length)) ::munmap(p, length);
}

void release_spare_buffers() noexcept { spare_mappings().release(); }

bool keep_secrets_out_of_core_dumps() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }
#else
void* allocate_large(std::size_t bytes) { return ::operator new(bytes); }
void deallocate_large(void* p, std::size_t) noexcept { ::operator delete(p); }
void release_spare_buffers() noexcept {}
bool keep_secrets_out_of_core_dumps() noexcept { return false; }
#endif

Bytes concat_bytes(ByteView a, ByteView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex(bytes, out.data());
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
