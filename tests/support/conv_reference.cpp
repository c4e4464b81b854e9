// The double-precision reference of the convolution kernel tests
// (core/simd/conv_test_support.h). Compiled optimised and uninstrumented in every
// build (tests/CMakeLists.txt).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/simd/conv_test_support.h"

namespace nodra::test {

std::vector<RefValue> referenceConvolution(const ConvCase& c, const float* input,
                                           const float* weights, const float* bias) {
    const int32_t r = c.r();
    const std::vector<int32_t> out = c.outputDims();
    const int32_t mg = c.M / c.group;
    const int32_t cg = c.cg();
    std::vector<RefValue> result(countOf(out));
    std::vector<int64_t> inStride(c.input.size(), 1);
    for (int32_t d = static_cast<int32_t>(c.input.size()) - 2; d >= 0; --d) {
        inStride[d] = inStride[d + 1] * c.input[d + 1];
    }
    const size_t kvol = countOf(c.kernel);
    const size_t spatial = countOf(std::vector<int32_t>(out.begin() + 2, out.end()));
    // Each kernel element's offset along every spatial dimension (its index times
    // the dilation), row-major over the kernel, worked out once rather than by
    // division for every output and input channel: the kernel tests spend most of
    // their time here.
    std::vector<int64_t> kernelShift(kvol * static_cast<size_t>(r));
    for (size_t kk = 0; kk < kvol; ++kk) {
        size_t kr = kk;
        for (int32_t d = r - 1; d >= 0; --d) {
            kernelShift[kk * r + d] = static_cast<int64_t>(kr % c.kernel[d]) * c.dilations[d];
            kr /= c.kernel[d];
        }
    }
    // Per output position: the first input index along each dimension, and for
    // each kernel element whether it falls inside the input and where (offset
    // within an input channel), in kernel order.
    std::vector<int64_t> start(static_cast<size_t>(r));
    std::vector<int64_t> taps;
    taps.reserve(kvol);
    std::vector<size_t> tapElement;
    tapElement.reserve(kvol);
    size_t index = 0;
    for (int32_t n = 0; n < out[0]; ++n) {
        for (int32_t m = 0; m < c.M; ++m) {
            const int32_t g = m / mg;
            const float* w0 = weights + static_cast<size_t>(m) * cg * kvol;
            for (size_t q = 0; q < spatial; ++q, ++index) {
                size_t rest = q;
                for (int32_t d = r - 1; d >= 0; --d) {
                    start[d] =
                        static_cast<int64_t>(rest % out[d + 2]) * c.strides[d] - c.padsBegin[d];
                    rest /= out[d + 2];
                }
                taps.clear();
                tapElement.clear();
                for (size_t kk = 0; kk < kvol; ++kk) {
                    int64_t offset = 0;
                    bool inside = true;
                    for (int32_t d = 0; d < r; ++d) {
                        const int64_t i = start[d] + kernelShift[kk * r + d];
                        if (i < 0 || i >= c.input[d + 2]) {
                            inside = false;
                            break;
                        }
                        offset += i * inStride[d + 2];
                    }
                    if (!inside) continue;
                    taps.push_back(offset);
                    tapElement.push_back(kk);
                }
                double sum = bias != nullptr ? bias[m] : 0.0;
                double mag = bias != nullptr ? std::fabs(bias[m]) : 0.0;
                for (int32_t ci = 0; ci < cg; ++ci) {
                    const int32_t channel = g * cg + ci;
                    const float* x0 = input + n * inStride[0] + channel * inStride[1];
                    const float* wc = w0 + static_cast<size_t>(ci) * kvol;
                    for (size_t t = 0; t < taps.size(); ++t) {
                        const double w = wc[tapElement[t]];
                        const double x = x0[taps[t]];
                        sum += w * x;
                        mag += std::fabs(w * x);
                    }
                }
                result[index] = {sum, mag};
            }
        }
    }
    return result;
}

}  // namespace nodra::test
