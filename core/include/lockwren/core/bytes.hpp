#pragma once
// Byte containers shared by the core. Secret containers wipe their memory when
// they are destroyed, moved from or reallocated, so key material never outlives
// its owner on any path, including error returns.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <lockwren/core/faults.hpp>

namespace lockwren::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Wipes memory in a way the optimiser cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;

// Buffers of at least this many bytes (a content block) are mapped on their
// own and aligned for huge pages where the system has them: a fresh 4 MiB
// block then faults in two pages instead of 1,024, and in a virtual machine
// those faults cost more than sealing the block. Freed buffers are kept for
// the next of their length, a few blocks' worth; the rest go back to the
// system.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{2} << 20;
void* allocate_large(std::size_t bytes);  // std::bad_alloc when refused
void deallocate_large(void* p, std::size_t bytes) noexcept;

// std::allocator for small blocks, allocate_large for large ones.
template <class T>
struct BlockAwareAllocator {
  using value_type = T;
  BlockAwareAllocator() noexcept = default;
  template <class U>
  BlockAwareAllocator(const BlockAwareAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n >= kLargeBufferBytes / sizeof(T)) return static_cast<T*>(allocate_large(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n >= kLargeBufferBytes / sizeof(T)) {
      deallocate_large(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const BlockAwareAllocator<U>&) const noexcept {
    return true;
  }
};

// Allocator whose deallocation wipes the block first; every buffer a
// SecretBytes or an Encoder ever owned is zeroed, also after growth. Upstream
// does the allocating (a test puts an arena there that checks what it gets back).
template <class T, class Upstream = BlockAwareAllocator<T>>
struct ZeroingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ZeroingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };
  ZeroingAllocator() noexcept = default;
  explicit ZeroingAllocator(const Upstream& upstream) noexcept : upstream_(upstream) {}
  template <class U, class UpstreamU>
  ZeroingAllocator(const ZeroingAllocator<U, UpstreamU>& other) noexcept : upstream_(other.upstream()) {}
  T* allocate(std::size_t n) { return upstream_.allocate(n); }
  // Elements made without a value are default-initialised (bytes left as
  // they are), so SecretBytes::for_overwrite skips the zero fill.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    upstream_.deallocate(p, n);
  }
  const Upstream& upstream() const noexcept { return upstream_; }
  template <class U, class UpstreamU>
  bool operator==(const ZeroingAllocator<U, UpstreamU>& other) const noexcept {
    return upstream_ == other.upstream();
  }

 private:
  [[no_unique_address]] Upstream upstream_;
};

// The bytes of a buffer that may hold key material.
using WipedBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Variable-length secret (passwords, plaintexts of sealed secrets).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size, 0) {}
  explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
  // size bytes of unset content, for a caller that overwrites every byte
  // before reading any (a decryption target): no zero-fill pass.
  static SecretBytes for_overwrite(std::size_t size) {
    SecretBytes out;
    out.data_.resize(size);
    return out;
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      other.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  void resize(std::size_t n) { data_.resize(n, 0); }
  void append(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  ByteView view() const noexcept { return {data_.data(), data_.size()}; }
  MutableByteView mutable_view() noexcept { return {data_.data(), data_.size()}; }
  operator ByteView() const noexcept { return view(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  void wipe() noexcept {
    if (!data_.empty()) secure_zero(data_.data(), data_.size());
    data_.clear();
  }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return a.data_ == b.data_; }

 private:
  WipedBytes data_;
};

// Fixed-size secret (keys and seeds).
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(const ByteArray<N>& bytes) noexcept : bytes_(bytes) {}
  // Copies the first N bytes. Callers check the length first: a shorter
  // input is a fault that stops the program, never a zero-padded key.
  static SecretArray from(ByteView bytes) noexcept {
    if (bytes.size() < N) internal_fault(faults::kShortSecretInput);
    SecretArray s;
    for (std::size_t i = 0; i < N; ++i) s.bytes_[i] = bytes[i];
    return s;
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  ByteView view() const noexcept { return {bytes_.data(), N}; }
  MutableByteView mutable_view() noexcept { return {bytes_.data(), N}; }
  operator ByteView() const noexcept { return view(); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  void wipe() noexcept { secure_zero(bytes_.data(), N); }
  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  ByteArray<N> bytes_;
};

using Key32 = SecretArray<32>;

using SecretStringBase = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Secret text: passwords, tokens, request bodies that carry them. A heap
// block is wiped when freed or outgrown; the string's inline buffer (texts of
// up to 15 characters) is wiped when the string ends, also in a string whose
// text moved to another or to the heap.
class SecretString : public SecretStringBase {
 public:
  using SecretStringBase::SecretStringBase;
  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString(const SecretStringBase& other) : SecretStringBase(other) {}
  SecretString(SecretStringBase&& other) noexcept : SecretStringBase(std::move(other)) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe_here();
      SecretStringBase::operator=(other);
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_here();
      SecretStringBase::operator=(std::move(other));
    }
    return *this;
  }
  using SecretStringBase::operator=;
  ~SecretString() {
    wipe_here();
    clear();
    shrink_to_fit();  // a heap block goes back through the wiping allocator; the inline buffer is in use again
    secure_zero(data(), capacity());  // what an earlier short text left there
  }

 private:
  void wipe_here() noexcept { secure_zero(data(), capacity()); }
};

inline std::string_view text_of(const SecretString& s) noexcept { return {s.data(), s.size()}; }

inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first N bytes; a shorter input is a fault that stops the program.
template <std::size_t N>
ByteArray<N> to_array(ByteView bytes) noexcept {
  if (bytes.size() < N) internal_fault(faults::kShortArrayInput);
  ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i];
  return out;
}

Bytes concat_bytes(ByteView a, ByteView b);

// Lower-case hex, for hashes in URLs, logs of public values and tests.
std::string to_hex(ByteView bytes);
// Empty optional-like result: returns false on odd length or a non-hex digit.
bool from_hex(std::string_view hex, Bytes& out);

}  // namespace lockwren::core
