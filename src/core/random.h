// Deterministic pseudo-random values in [-1, 1): runs repeat exactly and
// never touch the host's generator.
//
// One generator, two parameter sets, because results depend on the exact
// sequences: the operator facts' probe vector reads a 64-bit linear
// congruential state as it is; the generalized SVD's starts step the state
// by a fixed odd increment and mix it on output (splitmix64).
#ifndef NORVALE_CORE_RANDOM_H
#define NORVALE_CORE_RANDOM_H

#include <cstdint>

namespace norvale {

struct Random {
  std::uint64_t state;
  std::uint64_t multiplier;
  std::uint64_t increment;
  bool mixed;

  double next() {
    state = state * multiplier + increment;
    std::uint64_t z = state;
    if (mixed) {
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
    }
    // The top 53 bits, exactly, scaled to [-1, 1).
    return double(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }
};

// The fixed probe of the operator facts: a start with weight on every
// eigenvector of the operators met in practice.
inline Random probe_random() {
  return Random{0x9e3779b97f4a7c15ULL, 6364136223846793005ULL,
                1442695040888963407ULL, false};
}

// splitmix64 from `seed`.
inline Random splitmix_random(std::uint64_t seed) {
  return Random{seed, 1, 0x9e3779b97f4a7c15ULL, true};
}

inline void fill_uniform(Random &random, double *x, int len) {
  for (int j = 0; j < len; ++j) x[j] = random.next();
}

}  // namespace norvale

#endif
