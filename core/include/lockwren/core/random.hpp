#pragma once
// The random generator the core draws from. Callers pass one in, so sealing is
// deterministic under test and uses the system generator everywhere else.
#include <lockwren/core/bytes.hpp>

namespace lockwren::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(MutableByteView out) = 0;

  template <std::size_t N>
  ByteArray<N> array() {
    ByteArray<N> out{};
    fill(out);
    return out;
  }
};

// The operating system's cryptographically secure generator.
class SystemRandom final : public RandomSource {
 public:
  void fill(MutableByteView out) override;
};

// Deterministic stream from a 32-byte seed (ChaCha20 keystream). For tests only.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(const ByteArray<32>& seed) noexcept;
  explicit SeededRandom(std::uint64_t seed) noexcept;
  void fill(MutableByteView out) override;

 private:
  Key32 key_;
  std::uint64_t counter_ = 0;
};

// A process-wide system generator, for callers that have no generator of their own.
RandomSource& system_random();

}  // namespace lockwren::core
