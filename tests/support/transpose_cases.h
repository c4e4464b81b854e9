// The Transpose layer's cases shared by its layer test (CPU and fake-module paths,
// at every instruction-set level) and the CUDA plug-in's layer test (its
// host-emulation records, once): a naive transpose as the reference, the ONNX
// attribute, whether a permutation merges to the four axes accelerators take, and
// random permutations of ranks 2 to 6.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/simd/transpose.h"
#include "support/layer_harness.h"

namespace nodra::test {

// Output axis k is input axis perm[k], by index arithmetic.
inline std::vector<float> naiveTranspose(const std::vector<float>& x,
                                         const std::vector<uint32_t>& in,
                                         const std::vector<int32_t>& perm) {
    const size_t rank = in.size();
    std::vector<size_t> strides(rank, 1);
    for (size_t i = rank - 1; i > 0; --i) strides[i - 1] = strides[i] * in[i];
    std::vector<uint32_t> out(rank);
    for (size_t k = 0; k < rank; ++k) out[k] = in[perm[k]];
    std::vector<float> y(x.size());
    std::vector<size_t> index(rank, 0);
    for (size_t position = 0; position < y.size(); ++position) {
        size_t offset = 0;
        for (size_t k = 0; k < rank; ++k) offset += index[k] * strides[perm[k]];
        y[position] = x[offset];
        for (size_t k = rank; k-- > 0;) {
            if (++index[k] < out[k]) break;
            index[k] = 0;
        }
    }
    return y;
}

inline Reference transposeReference(const std::vector<int32_t>& perm) {
    return [perm](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const std::vector<uint32_t> extents(x.dims.begin(), x.dims.end());
        const std::vector<float> values(x.values.begin(), x.values.end());
        const std::vector<float> y = naiveTranspose(values, extents, perm);
        std::vector<int64_t> out(perm.size());
        for (size_t k = 0; k < perm.size(); ++k) out[k] = x.dims[perm[k]];
        return HarnessOutputs{{out, std::vector<double>(y.begin(), y.end()), x.datatype}};
    };
}

inline std::string permAttribute(const std::vector<int32_t>& perm) {
    std::string text = "attribute { name: \"perm\"";
    for (int32_t p : perm) text += " ints: " + std::to_string(p);
    return text + " }";
}

// Whether the permutation merges to at most four axes (the accelerators' limit).
inline bool mergesToFour(const std::vector<uint32_t>& extents, const std::vector<int32_t>& perm) {
    std::vector<int32_t> out, in, reduced;
    core::simd::Transpose::simplifyPermutation(out, in, reduced, extents.data(), perm.data(),
                                               static_cast<int32_t>(perm.size()));
    return in.size() <= 4;
}

struct RandomTranspose {
    std::vector<int64_t> extents;
    std::vector<int32_t> perm;
    uint32_t seed;  // of the input values
};

// `trials` random extents and permutations per rank 2 to 6 (sides up to 40 up to
// rank 3, up to 6 above).
inline std::vector<RandomTranspose> randomTransposes(uint32_t seed, int trials) {
    std::mt19937 random(seed);
    std::vector<RandomTranspose> cases;
    for (size_t rank = 2; rank <= 6; ++rank) {
        for (int trial = 0; trial < trials; ++trial) {
            RandomTranspose c{std::vector<int64_t>(rank), std::vector<int32_t>(rank),
                              uint32_t(trial + 1)};
            for (int64_t& d : c.extents) d = 1 + random() % (rank <= 3 ? 40 : 6);
            std::iota(c.perm.begin(), c.perm.end(), 0);
            std::shuffle(c.perm.begin(), c.perm.end(), random);
            cases.push_back(c);
        }
    }
    return cases;
}

// The harness of one random case: ONNX Transpose of values uniform in [-100, 100].
inline LayerHarness transposeHarness(const RandomTranspose& c) {
    return LayerHarness(LayerOp::onnx("Transpose", 13, permAttribute(c.perm)),
                        {randomTensor("x", c.extents, -100.0, 100.0, c.seed)});
}

// The trace of one random case.
inline std::string describe(const RandomTranspose& c) {
    return ::testing::PrintToString(c.extents) + " perm " + ::testing::PrintToString(c.perm);
}

}  // namespace nodra::test
