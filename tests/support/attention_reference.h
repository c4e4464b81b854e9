// Double-precision attention for the tests of the attention kernels and layers:
// softmax(scale * Q Kt + M) V per leading index of the output, operands broadcast over
// the leading axes (aligned at the last axis, size-1 axes read at 0), a row whose
// scores are all -inf taking equal weights.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace nodra::test {

inline uint64_t attentionCount(const std::vector<uint32_t>& dims) {
    uint64_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
}

// A dense row-major float tensor.
struct HostTensor {
    std::vector<uint32_t> dims;
    std::vector<float> data;

    // Values uniform in [-range, range) from the seed.
    static HostTensor random(std::vector<uint32_t> dims, uint32_t seed, float range = 1.0f) {
        HostTensor t{dims, std::vector<float>(attentionCount(dims))};
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-range, range);
        for (float& x : t.data) x = dist(rng);
        return t;
    }
    // The element at the broadcast position of `index` (index at least as long as dims).
    float at(const std::vector<uint32_t>& index) const {
        uint64_t offset = 0;
        const size_t skip = index.size() - dims.size();
        for (size_t i = 0; i < dims.size(); ++i) {
            offset = offset * dims[i] + (dims[i] == 1 ? 0 : index[skip + i]);
        }
        return data[offset];
    }
};

// The ONNX Transpose: output axis i takes input axis perm[i].
inline HostTensor permuted(const HostTensor& t, const std::vector<int32_t>& perm) {
    HostTensor out;
    for (int32_t p : perm) out.dims.push_back(t.dims[static_cast<size_t>(p)]);
    out.data.resize(t.data.size());
    std::vector<uint32_t> index(out.dims.size(), 0), source(out.dims.size());
    for (float& value : out.data) {
        for (size_t i = 0; i < perm.size(); ++i) source[static_cast<size_t>(perm[i])] = index[i];
        value = t.at(source);
        for (size_t a = index.size(); a-- > 0;) {
            if (++index[a] < out.dims[a]) break;
            index[a] = 0;
        }
    }
    return out;
}

// Where the (row, column) matrix of an operand starts for one leading index of the
// output, and its row and column strides (0 along a broadcast axis).
struct HostMatrix {
    const float* base;
    uint64_t rowStride, colStride;
    double operator()(uint64_t r, uint64_t c) const { return base[r * rowStride + c * colStride]; }
};

inline HostMatrix hostMatrix(const HostTensor& t, const std::vector<uint32_t>& index) {
    std::vector<uint32_t> full = index;
    full[full.size() - 2] = 0;
    full.back() = 0;
    uint64_t offset = 0;
    const size_t skip = full.size() - t.dims.size();
    for (size_t i = 0; i < t.dims.size(); ++i) {
        offset = offset * t.dims[i] + (t.dims[i] == 1 ? 0 : full[skip + i]);
    }
    const uint32_t rows = t.dims.size() >= 2 ? t.dims[t.dims.size() - 2] : 1;
    const uint32_t cols = t.dims.back();
    return {t.data.data() + offset, rows == 1 ? 0 : cols, cols == 1 ? 0u : 1u};
}

// Q [..., Sq, D], Kt [..., D, Sk], V [..., Sk, dv], mask (or null) onto [..., Sq, Sk];
// the result has outDims [..., Sq, dv].
inline std::vector<double> attentionReference(const HostTensor& q, const HostTensor& k,
                                              const HostTensor& v, const HostTensor* mask,
                                              const std::vector<uint32_t>& outDims, float scale) {
    const uint32_t sq = q.dims[q.dims.size() - 2], d = q.dims.back();
    const uint32_t sk = v.dims[v.dims.size() - 2], dv = v.dims.back();
    const std::vector<uint32_t> lead(outDims.begin(), outDims.end() - 2);
    std::vector<double> out(attentionCount(outDims));
    std::vector<uint32_t> index(lead.size() + 2, 0);
    std::vector<double> p(sk);
    for (uint64_t item = 0, n = attentionCount(lead); item < n; ++item) {
        uint64_t rest = item;
        for (size_t a = lead.size(); a-- > 0;) {
            index[a] = static_cast<uint32_t>(rest % lead[a]);
            rest /= lead[a];
        }
        const HostMatrix qm = hostMatrix(q, index), km = hostMatrix(k, index),
                         vm = hostMatrix(v, index);
        const HostMatrix mm = mask ? hostMatrix(*mask, index) : HostMatrix{nullptr, 0, 0};
        for (uint32_t i = 0; i < sq; ++i) {
            double m = -INFINITY;
            for (uint32_t j = 0; j < sk; ++j) {
                double s = 0.0;
                for (uint32_t x = 0; x < d; ++x) s += qm(i, x) * km(x, j);
                p[j] = double(scale) * s + (mask ? mm(i, j) : 0.0);
                m = std::max(m, p[j]);
            }
            double sum = 0.0;
            for (double& w : p) sum += (w = m == -INFINITY ? 1.0 : std::exp(w - m));
            for (uint32_t c = 0; c < dv; ++c) {
                double y = 0.0;
                for (uint32_t j = 0; j < sk; ++j) y += p[j] / sum * vm(j, c);
                out[(item * sq + i) * dv + c] = y;
            }
        }
    }
    return out;
}

}  // namespace nodra::test
