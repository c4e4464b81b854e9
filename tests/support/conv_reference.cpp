// The double-precision reference of the convolution kernel tests
// (core/simd/conv_test_support.h). Compiled optimised and uninstrumented in every
// build (tests/CMakeLists.txt).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/simd/conv_test_support.h"

namespace nodra::test {

void fillRandom(float* data, size_t count, std::mt19937& gen) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t i = 0; i < count; ++i) data[i] = value(gen);
}

namespace {

// A run of output positions along the last spatial axis that one kernel element
// reaches inside the input: positions q0 .. q0 + length - 1, reading input offsets
// offset0, offset0 + step, ... within an input channel.
struct TapRun {
    size_t q0;
    int64_t length;
    int64_t offset0;
    int64_t step;
};

std::vector<RefValue> compute(const ConvCase& c, const float* input, const float* weights,
                              const float* bias) {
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
    if (spatial == 0 || result.empty()) return result;

    // For each kernel element (row-major over the kernel), the runs of output
    // positions it reaches inside the input: worked out once for all images and
    // channels. Along the last axis the positions it reaches are contiguous.
    const int64_t lastOut = r > 0 ? out[r + 1] : 1;
    const size_t lines = spatial / static_cast<size_t>(lastOut);
    std::vector<std::vector<TapRun>> runs(kvol);
    std::vector<int64_t> shift(static_cast<size_t>(r));
    std::vector<int64_t> start(static_cast<size_t>(r));
    for (size_t kk = 0; kk < kvol; ++kk) {
        size_t kr = kk;
        for (int32_t d = r - 1; d >= 0; --d) {
            shift[d] = static_cast<int64_t>(kr % c.kernel[d]) * c.dilations[d];
            kr /= c.kernel[d];
        }
        for (size_t line = 0; line < lines; ++line) {
            // The line's position along every axis but the last.
            size_t rest = line;
            int64_t offset = 0;
            bool inside = true;
            for (int32_t d = r - 2; d >= 0; --d) {
                const int64_t o = static_cast<int64_t>(rest % out[d + 2]);
                rest /= out[d + 2];
                const int64_t i = o * c.strides[d] - c.padsBegin[d] + shift[d];
                if (i < 0 || i >= c.input[d + 2]) inside = false;
                offset += i * inStride[d + 2];
            }
            if (!inside) continue;
            if (r == 0) {
                runs[kk].push_back({0, 1, 0, 0});
                continue;
            }
            const int32_t d = r - 1;
            int64_t first = -1;
            int64_t last = -1;
            for (int64_t o = 0; o < lastOut; ++o) {
                const int64_t i = o * c.strides[d] - c.padsBegin[d] + shift[d];
                if (i < 0 || i >= c.input[d + 2]) continue;
                if (first < 0) first = o;
                last = o;
            }
            if (first < 0) continue;
            const int64_t i0 = first * c.strides[d] - c.padsBegin[d] + shift[d];
            runs[kk].push_back({line * static_cast<size_t>(lastOut) + static_cast<size_t>(first),
                                last - first + 1, offset + i0 * inStride[d + 2],
                                static_cast<int64_t>(c.strides[d]) * inStride[d + 2]});
        }
    }

    // Per image and output channel, every output position's sum over the input
    // channels and, within each, the kernel elements in kernel order: the terms
    // of each sum in the same order as a loop over the positions would add them.
    std::vector<double> sum(spatial);
    std::vector<double> mag(spatial);
    size_t index = 0;
    for (int32_t n = 0; n < out[0]; ++n) {
        for (int32_t m = 0; m < c.M; ++m, index += spatial) {
            const int32_t g = m / mg;
            const float* w0 = weights + static_cast<size_t>(m) * cg * kvol;
            const double b = bias != nullptr ? bias[m] : 0.0;
            const double bm = bias != nullptr ? std::fabs(bias[m]) : 0.0;
            for (size_t q = 0; q < spatial; ++q) {
                sum[q] = b;
                mag[q] = bm;
            }
            for (int32_t ci = 0; ci < cg; ++ci) {
                const int32_t channel = g * cg + ci;
                const float* x0 = input + n * inStride[0] + channel * inStride[1];
                const float* wc = w0 + static_cast<size_t>(ci) * kvol;
                for (size_t kk = 0; kk < kvol; ++kk) {
                    const double w = wc[kk];
                    for (const TapRun& run : runs[kk]) {
                        double* s = sum.data() + run.q0;
                        double* a = mag.data() + run.q0;
                        const float* x = x0 + run.offset0;
                        if (run.step == 1) {
                            for (int64_t j = 0; j < run.length; ++j) {
                                const double p = w * static_cast<double>(x[j]);
                                s[j] += p;
                                a[j] += std::fabs(p);
                            }
                        } else {
                            for (int64_t j = 0; j < run.length; ++j) {
                                const double p = w * static_cast<double>(x[j * run.step]);
                                s[j] += p;
                                a[j] += std::fabs(p);
                            }
                        }
                    }
                }
            }
            for (size_t q = 0; q < spatial; ++q) result[index + q] = {sum[q], mag[q]};
        }
    }
    return result;
}

// The references computed so far, keyed by the case and a digest of its data: the
// kernel tests check several cores (and, within a case, several activations and
// addends) against the reference of the same data, in one process.
class ReferenceCache {
public:
    std::vector<RefValue> get(const ConvCase& c, const float* input, const float* weights,
                              const float* bias) {
        std::string key = c.describe();
        key += bias != nullptr ? "bias " : "no bias ";
        uint64_t h = 1469598103934665603ull;
        digest(h, input, countOf(c.input));
        digest(h, weights, countOf(c.weightDims()));
        if (bias != nullptr) digest(h, bias, static_cast<size_t>(c.M));
        key += std::to_string(h);
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end()) return found->second;
        std::vector<RefValue> ref = compute(c, input, weights, bias);
        // Oldest first out once the kept references pass the bound.
        bytes_ += ref.size() * sizeof(RefValue);
        order_.push_back(key);
        entries_.emplace(std::move(key), ref);
        while (bytes_ > kMaxBytes && order_.size() > 1) {
            auto oldest = entries_.find(order_.front());
            bytes_ -= oldest->second.size() * sizeof(RefValue);
            entries_.erase(oldest);
            order_.pop_front();
        }
        return ref;
    }

private:
    static constexpr size_t kMaxBytes = size_t{256} << 20;

    // Four interleaved lanes (the data of the largest cases is millions of words).
    static void digest(uint64_t& h, const float* data, size_t count) {
        uint64_t lane[4] = {h, h ^ 1, h ^ 2, h ^ 3};
        size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            for (int l = 0; l < 4; ++l) {
                uint32_t bits;
                std::memcpy(&bits, data + i + l, sizeof bits);
                lane[l] = (lane[l] ^ bits) * 1099511628211ull;
                lane[l] ^= lane[l] >> 29;
            }
        }
        for (; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, data + i, sizeof bits);
            lane[0] = (lane[0] ^ bits) * 1099511628211ull;
            lane[0] ^= lane[0] >> 29;
        }
        h = ((lane[0] * 31 + lane[1]) * 31 + lane[2]) * 31 + lane[3] + count;
    }

    std::mutex mutex_;
    std::map<std::string, std::vector<RefValue>> entries_;
    std::deque<std::string> order_;
    size_t bytes_ = 0;
};

}  // namespace

void expectMatches(const float* got, const std::vector<RefValue>& ref, size_t terms,
                   const std::function<double(double, size_t)>& post, const std::string& what) {
    const double eps = 1.2e-7;
    size_t failures = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double expected = post ? post(ref[i].value, i) : ref[i].value;
        const double tolerance = (static_cast<double>(terms) + 4.0) * eps * ref[i].magnitude +
                                 4.0 * eps * std::fabs(expected) + 1e-6;
        const double diff = std::fabs(static_cast<double>(got[i]) - expected);
        if (!(diff <= tolerance)) {
            if (++failures <= 5) {
                ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " expected "
                              << expected << " (tolerance " << tolerance << ")";
            }
        }
    }
    EXPECT_EQ(failures, 0u) << what;
}

std::vector<RefValue> referenceConvolution(const ConvCase& c, const float* input,
                                           const float* weights, const float* bias) {
    static ReferenceCache cache;
    return cache.get(c, input, weights, bias);
}

}  // namespace nodra::test
