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
    std::vector<int32_t> pos(static_cast<size_t>(r)), kp(static_cast<size_t>(r));
    size_t index = 0;
    for (int32_t n = 0; n < out[0]; ++n) {
        for (int32_t m = 0; m < c.M; ++m) {
            const int32_t g = m / mg;
            const size_t spatial = countOf(std::vector<int32_t>(out.begin() + 2, out.end()));
            for (size_t q = 0; q < spatial; ++q, ++index) {
                size_t rest = q;
                for (int32_t d = r - 1; d >= 0; --d) {
                    pos[d] = static_cast<int32_t>(rest % out[d + 2]);
                    rest /= out[d + 2];
                }
                double sum = bias != nullptr ? bias[m] : 0.0;
                double mag = bias != nullptr ? std::fabs(bias[m]) : 0.0;
                for (int32_t ci = 0; ci < cg; ++ci) {
                    const int32_t channel = g * cg + ci;
                    for (size_t kk = 0; kk < kvol; ++kk) {
                        size_t kr = kk;
                        bool inside = true;
                        int64_t offset = n * inStride[0] + channel * inStride[1];
                        for (int32_t d = r - 1; d >= 0; --d) {
                            kp[d] = static_cast<int32_t>(kr % c.kernel[d]);
                            kr /= c.kernel[d];
                        }
                        for (int32_t d = 0; d < r; ++d) {
                            const int64_t i = static_cast<int64_t>(pos[d]) * c.strides[d] -
                                              c.padsBegin[d] +
                                              static_cast<int64_t>(kp[d]) * c.dilations[d];
                            if (i < 0 || i >= c.input[d + 2]) {
                                inside = false;
                                break;
                            }
                            offset += i * inStride[d + 2];
                        }
                        if (!inside) continue;
                        const double w = weights[(static_cast<size_t>(m) * cg + ci) * kvol + kk];
                        const double x = input[offset];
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
