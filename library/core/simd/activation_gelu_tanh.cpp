/*
 * Evaluates the tanh form of Gelu in place, piece by piece: the polynomial goes into a stack
 * buffer, the wrapped tanh kernel overwrites that buffer, and the last loop combines it with the
 * inputs still held in data.
 */
#include "core/simd/activation_gelu_tanh.h"

#include <algorithm>

#include "core/simd/activation_exponential.h"

namespace nodra::core::simd {

namespace {

constexpr int32_t kPiece = 256;
constexpr float kSqrtTwoOverPi = 0.7978845608f;
constexpr float kCubic = 0.044715f;

}  // namespace

ActivationGeluTanh::ActivationGeluTanh(std::shared_ptr<ActivationNormal> tanh)
    : tanh_(std::move(tanh)) {}

std::shared_ptr<Activation> ActivationGeluTanh::create(KernelContext context, int32_t datatype) {
    // Casting a null pointer gives null, so the one check below covers both a missing kernel and a
    // failed cast.
    auto tanh = std::dynamic_pointer_cast<ActivationNormal>(
        ActivationTanh::create(std::move(context), datatype));
    if (!tanh) return nullptr;
    return std::shared_ptr<Activation>(new ActivationGeluTanh(std::move(tanh)));
}

void ActivationGeluTanh::apply(float* data, int32_t count) const {
    float inner[kPiece];
    for (int32_t first = 0; first < count; first += kPiece) {
        // A count of 600 runs as 256, 256 and 88.
        const int32_t n = std::min(kPiece, count - first);
        float* x = data + first;
        for (int32_t i = 0; i < n; ++i) {
            // For x = 1 this is about 0.8336, its tanh about 0.6824, and the result 0.5 * 1.6824,
            // about 0.841.
            inner[i] = kSqrtTwoOverPi * (x[i] + kCubic * x[i] * x[i] * x[i]);
        }
        tanh_->apply(inner, n);
        for (int32_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + inner[i]);
    }
}

}  // namespace nodra::core::simd
