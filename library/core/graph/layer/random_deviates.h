// What the layers that draw random numbers share (RandomLayer, MultinomialLayer and
// the training form of DropoutLayer): the engine type, the uniform deviates taken from
// it, the seed used when a model gives none, and the element types such a layer
// writes.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "util/datatype.h"

namespace nodra::core::random_draws {

// A 32-bit Mersenne Twister with the standard seeding and tempering.
using Generator = std::mt19937;

// One engine output x as float32(x) / 2^32 in float32 arithmetic. float32(x) rounds to
// nearest, so the result is 1.0 for x >= 4294967168.
inline float uniformFloat(Generator& generator) {
    return static_cast<float>(generator()) / 4294967296.0f;
}

// Two engine outputs x1, x2 as (x1 + x2 * 2^32) / 2^64 in double arithmetic. The sum
// rounds up to 2^64 for the largest outputs; such a draw is taken as the largest
// double below 1, so the result always lies in [0, 1) and a probability of 1 always
// exceeds it.
inline double uniformDouble(Generator& generator) {
    const double low = static_cast<double>(generator());
    const double high = static_cast<double>(generator());
    const double value = (low + high * 4294967296.0) / 18446744073709551616.0;
    return value < 1.0 ? value : std::nextafter(1.0, 0.0);
}

// A fresh seed from the standard nondeterministic device, for layers whose model
// gives none.
inline uint32_t deviceSeed() { return static_cast<uint32_t>(std::random_device()()); }

// The element types a drawing layer writes: float32, float16, float64, int32, int64.
inline bool isDrawableDatatype(int32_t datatype) {
    return datatype == util::kDatatypeFloat32 || datatype == util::kDatatypeFloat16 ||
           datatype == util::kDatatypeFloat64 || datatype == util::kDatatypeInt32 ||
           datatype == util::kDatatypeInt64;
}

}  // namespace nodra::core::random_draws
