// A random sequence that is the same for a seed on every compiler and
// standard library (splitmix64), so that a power cut drawn from a seed
// leaves the same flash wherever it is replayed. The standard distributions
// may differ from one library to the next; nothing here uses them.
#pragma once

#include <cstdint>

namespace torvane::emulator {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound); 0 for bound 0. Rejection keeps it unbiased.
  std::uint64_t Below(std::uint64_t bound) {
    if (bound == 0) return 0;
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % bound);
    std::uint64_t value = Next();
    while (value >= limit) value = Next();
    return value % bound;
  }

 private:
  std::uint64_t state_;
};

}  // namespace torvane::emulator
