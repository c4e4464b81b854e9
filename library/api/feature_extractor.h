// The arithmetic of the feature extractor exports (api/feature_extractor_api.cpp).
#pragma once

#include <cstddef>

namespace nodra::image {

// Scales the n values to unit length (single precision); an all-zero vector stays
// zero (its reciprocal length would be infinite).
void normalizeFeature(float* values, size_t n);
// The sum of the squared differences of a and b, without a square root.
float featureDistanceL2Squared(const float* a, const float* b, size_t n);

}  // namespace nodra::image
