// Uniform random test data from a fixed seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace nodra::test {

// `n` values uniform in [low, high) from `seed`.
inline std::vector<float> randomFloats(size_t n, uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(n);
    for (float& v : values) v = distribution(random);
    return values;
}

}  // namespace nodra::test
