// The CUDA module's deconvolution group on the fake device: the support query's
// refusal of asymmetric pads, the descriptors of a 1-D deconvolution, the
// backward-data choice (never a Winograd algorithm, algorithm 0 with math type 1
// when nothing is acceptable), the saved choice apart from the convolutions', the
// update answers, and deconvolutions of ranks 1 and 2 with strides, pads, output
// padding and groups against a double reference in both modules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/ops/deconvolution.h"
#endif

namespace cuda_deconvolution_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaDevice;
using nodra::test::FakeCudaModule;

template <typename T>
class CudaDeconvolutionTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaDeconvolutionTypes, ElementTypes);

// A deconvolution of (N, C, H, W) (H = 1 and kh = 1 for one axis, `rank` 3) by
// weights (C, M / group, kh, kw).
struct Deconvolution {
    // Positional order matters, since the cases below are brace lists. Both c and m must be
    // multiples of group, because the reference and the weight shape divide by it. Each of ph and
    // pw is cropped from both ends of its axis, while oph and opw extend the far end alone.
    int32_t n, c, h, w, m, group, kh, kw, ph, pw, sh, sw, oph, opw;
    bool bias;
    int rank;
    // With h 4, stride 2, pad 1, kernel 3 and output padding 1 this gives 3 * 2 - 2 + 3 + 1 = 8. A
    // rank 3 case must set h, kh and sh to 1 and ph and oph to 0, so that the result stays 1.
    int32_t oh() const { return (h - 1) * sh - 2 * ph + kh + oph; }
    int32_t ow() const { return (w - 1) * sw - 2 * pw + kw + opw; }
};

// Extents go in innermost first, followed by the element count and the rank. The rank 3 form drops
// h, so it holds just for h = 1: an input of n 2, c 4, w 9 becomes {9, 4, 2, 1, 72, 3}. Weights
// pass through here too, with C in the place of n and M / group in the place of c.
DimXYZW record(const Deconvolution& d, int32_t n, int32_t c, int32_t h, int32_t w) {
    if (d.rank == 3) return DimXYZW{w, c, n, 1, n * c * w, 3};
    return DimXYZW{w, h, c, n, n * c * h * w, 4};
}

std::vector<float> randomValues(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> steps(-256, 256);
    std::vector<float> values(count);
    // Multiples of 1/256 within [-1, 1] need at most nine significant bits, so narrowing to half
    // loses nothing and the inputs of the reference equal those of the device.
    for (float& v : values) v = float(steps(random)) / 256;  // exact halves
    return values;
}

// The transposed convolution in double precision and the sum of |terms| per output.
std::vector<double> reference(const Deconvolution& d, const std::vector<float>& x,
                              const std::vector<float>& w, const std::vector<float>& b,
                              std::vector<double>* magnitude) {
    // Channels per group on the input side (cg) and on the output side (mg). With c 4, m 6 and
    // group 2 they are 2 and 3, so input channel 3 is in group 1 and feeds output channels 3 to 5.
    const int32_t oh = d.oh(), ow = d.ow(), cg = d.c / d.group, mg = d.m / d.group;
    std::vector<double> y(size_t(d.n * d.m * oh * ow), 0.0);
    magnitude->assign(y.size(), 0.0);
    for (int32_t n = 0; n < d.n; ++n)
        for (int32_t ic = 0; ic < d.c; ++ic)
            for (int32_t i = 0; i < d.h; ++i)
                for (int32_t j = 0; j < d.w; ++j) {
                    // The loops scatter: each input element adds its product with the whole kernel
                    // to the output, so outputs accumulate and must start at zero.
                    const double v = x[size_t(((n * d.c + ic) * d.h + i) * d.w + j)];
                    const int32_t g = ic / cg;
                    for (int32_t k = 0; k < mg; ++k)
                        for (int32_t a = 0; a < d.kh; ++a)
                            for (int32_t e = 0; e < d.kw; ++e) {
                                // The stride spaces the kernel copies and the pad shifts them
                                // back. With stride 2 and pad 1, i = 0 and a = 0 land on row -1,
                                // which the next check crops; i = 3 and a = 2 land on row 7, the
                                // last of 8, which exists thanks to the output padding.
                                const int32_t r = i * d.sh - d.ph + a, s = j * d.sw - d.pw + e;
                                if (r < 0 || r >= oh || s < 0 || s >= ow) continue;
                                // The first weight axis is indexed by the input channel over all
                                // groups, the second by the output channel inside its group.
                                const double term =
                                    v * w[size_t(((ic * mg + k) * d.kh + a) * d.kw + e)];
                                const size_t at =
                                    size_t(((n * d.m + g * mg + k) * oh + r) * ow + s);
                                y[at] += term;
                                (*magnitude)[at] += std::fabs(term);
                            }
                }
    if (d.bias)
        for (size_t i = 0; i < y.size(); ++i) {
            // Dividing by the plane size numbers the planes across the batch, and the remainder
            // removes the batch. With 80 elements per plane and m 4, i = 400 is plane 5, hence
            // channel 1 of the second batch entry.
            const size_t channel = i / size_t(oh * ow) % size_t(d.m);
            y[i] += b[channel];
            (*magnitude)[i] += std::fabs(b[channel]);
        }
    return y;
}

// What one creation leaves behind: the device memories and the handle for running and updating,
// and the host copies x, w and b from which the reference is computed.
struct Made {
    DnnMemoryRef output, input, weight, bias;
    DnnHandleRef handle;
    std::vector<float> x, w, b;
};

// Builds the memories, uploads the values and creates the handle through the 1-D or 2-D entry
// point according to the rank. Nothing is run, so callers can inspect the handle or clear the
// recorded calls first.
template <typename T>
Made create(FakeCudaModule<T>& device, const Deconvolution& d) {
    CudaModule<T>& module = *device.module;
    Made made;
    // Different seeds keep input, weights and bias from sharing one sequence, and fixed ones give
    // the second creation of a description the same data.
    made.x = randomValues(size_t(d.n * d.c * d.h * d.w), 1);
    made.w = randomValues(size_t(d.c * (d.m / d.group) * d.kh * d.kw), 2);
    made.b = randomValues(size_t(d.m), 3);
    made.input = device.memory(record(d, d.n, d.c, d.h, d.w));
    made.weight = device.memory(record(d, d.c, d.m / d.group, d.kh, d.kw));
    made.output = device.memory(record(d, d.n, d.m, d.oh(), d.ow()));
    module.uploadMemory(made.input, made.x.data(), made.x.size());
    module.uploadMemory(made.weight, made.w.data(), made.w.size());
    // Without bias made.bias stays an empty reference, which is how creation and update are told
    // that there is none; made.b is still filled but the reference skips it.
    if (d.bias) {
        made.bias = device.memory(DimXYZW{d.m, 1, 1, 1, d.m, 1});
        module.uploadMemory(made.bias, made.b.data(), made.b.size());
    }
    made.handle =
        d.rank == 3
            ? module.createDeconvolution1dHandle(made.output, made.input, made.weight, made.bias,
                                                 d.pw, d.opw, d.sw, d.group)
            : module.createDeconvolution2dHandle(made.output, made.input, made.weight, made.bias,
                                                 d.ph, d.pw, d.oph, d.opw, d.sh, d.sw, d.group);
    return made;
}

TEST(CudaDeconvolution, SupportRefusesAsymmetricPads) {
    FakeCudaModule<float> device;
    // Empty shapes serve all four arguments, so the answers here turn on the pads.
    const DnnShapeDescriptor shape{};
    const int32_t zero[2] = {0, 0}, strides[2] = {2, 2};
    const struct {
        int32_t begin[2], end[2];
        bool supported;
    } cases[] = {{{0, 1}, {1, 1}, false}, {{1, 1}, {1, 1}, true}, {{2, 0}, {2, 1}, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(device.module->isDeconvolution2dSupported(&shape, &shape, &shape, &shape, c.begin,
                                                            c.end, zero, strides, 1),
                  c.supported);
        // The 1-D query sees just the first axis of the pads. The third case, {2, 0} against {2,
        // 1}, is therefore refused in 2-D but accepted in 1-D, where 2 equals 2.
        EXPECT_EQ(device.module->isDeconvolution1dSupported(&shape, &shape, &shape, &shape,
                                                            c.begin[0], c.end[0], 1, 2, 2),
                  c.begin[0] == c.end[0]);
    }
}

TEST(CudaDeconvolution, OneAxisIsDescribedAsALengthByOne) {
    FakeCudaModule<float> device;
    // The output length is 8 * 2 - 2 + 3 + 1 = 18, and a weight tensor of (4, 6 / 2, 3) is
    // expected, both with a trailing axis of 1.
    const Deconvolution d{2, 4, 1, 9, 6, 2, 1, 3, 0, 1, 1, 2, 0, 1, false, 3};
    const Made made = create(device, d);
    const auto held = CudaModuleBase::lockHandle<DeconvolutionHandle>(made.handle);
    // The same arrays are refilled by each query, so each comparison has to come before the next
    // query.
    int type = -1, dims = 0, shape[8] = {}, strides[8] = {};
    device.fake.cudnnGetTensorNdDescriptor(held->inputDesc, 8, &type, &dims, shape, strides);
    EXPECT_EQ(std::vector<int>(shape, shape + 4), (std::vector<int>{2, 4, 9, 1}));
    device.fake.cudnnGetTensorNdDescriptor(held->outputDesc, 8, &type, &dims, shape, strides);
    EXPECT_EQ(std::vector<int>(shape, shape + 4), (std::vector<int>{2, 6, d.ow(), 1}));
    int format = -1;
    device.fake.cudnnGetFilterNdDescriptor(held->filterDesc, 8, &type, &format, &dims, shape);
    EXPECT_EQ(std::vector<int>(shape, shape + 4), (std::vector<int>{4, 3, 3, 1}));
    int length = 0, pads[3] = {}, s[3] = {}, dilations[3] = {}, mode = -1, compute = -1;
    device.fake.cudnnGetConvolutionNdDescriptor(held->convDesc, 3, &length, pads, s, dilations,
                                                &mode, &compute);
    // The real axis comes first and the added one has the neutral pad 0 and stride 1; swapping
    // them would apply the stride of 2 to the axis of length 1.
    EXPECT_EQ(std::vector<int>(pads, pads + 2), (std::vector<int>{1, 0}));
    EXPECT_EQ(std::vector<int>(s, s + 2), (std::vector<int>{2, 1}));
    EXPECT_EQ(std::vector<int>(dilations, dilations + 2), (std::vector<int>{1, 1}));
    // Without bias a run is a single cuDNN call, and the update accepts any bias.
    device.fake.clearCalls();
    device.module->runDeconvolution(made.handle);
    EXPECT_EQ(device.fake.callNames("cudnn"),
              std::vector<std::string>{"cudnnConvolutionBackwardData"});
    // Six elements match m, so this would fit as a bias, but it cannot stand in for the rank 3
    // weights, and the second update must fail.
    const DnnMemoryRef other = device.memory(DimXYZW{6, 1, 1, 1, 6, 1});
    EXPECT_TRUE(device.module->updateDeconvolutionHandle(made.handle, made.output, made.input,
                                                         made.weight, other));
    EXPECT_FALSE(
        device.module->updateDeconvolutionHandle(made.handle, made.output, made.input, other, {}));
}

TEST(CudaDeconvolution, BackwardDataChoiceNeverTakesWinograd) {
    using R = ConvolutionAlgorithmResult;
    const size_t big = size_t{1} << 30;
    // Each result lists algorithm, status, time, memory and math type. First case: 4 and 5 are the
    // faster ones but are Winograd, so the slower 1 wins with its math type. Second: equal times
    // keep the earlier entry. Third: 4 is Winograd, 0 has a failing status and 2 wants 2^30 bytes
    // against a limit of 2^27, so the fallback applies; its math type 1 tells it from the failed
    // entry's 0.
    const struct {
        std::vector<R> results;
        int algorithm, mathType;
    } cases[] = {{{{4, 0, 0.5f, 0, 2}, {5, 0, 0.6f, 0, 2}, {1, 0, 2.0f, 0, 2}}, 1, 2},
                 {{{3, 0, 1.0f, 0, 0}, {2, 0, 1.0f, 0, 1}}, 3, 0},
                 {{{4, 0, 0.5f, 0, 1}, {0, 3, 0.1f, 0, 0}, {2, 0, 0.2f, big, 0}}, 0, 1}};
    for (const auto& c : cases) {
        int algorithm = -1, mathType = -1;
        chooseBackwardData(c.results.data(), int(c.results.size()), size_t{1} << 27, &algorithm,
                           &mathType);
        EXPECT_EQ(algorithm, c.algorithm);
        EXPECT_EQ(mathType, c.mathType);
    }
    // Through the half module's creation.
    FakeCudaModule<CudaHalf> device;
    // The results must be set before creation, which does the search. Algorithm 5 is quicker, 0.1
    // against 0.3, so ending with 1 shows that creation goes through the same filter.
    device.fake.setBackwardDataResults({{5, 0, 0.1f, 0, 1}, {1, 0, 0.3f, 0, 1}});
    const Made made = create(device, {1, 2, 3, 3, 2, 1, 3, 3, 1, 1, 2, 2, 1, 1, true, 4});
    EXPECT_EQ(CudaModuleBase::lockHandle<DeconvolutionHandle>(made.handle)->algorithm, 1);
}

TEST(CudaDeconvolution, SavedChoiceServesTheSecondCreationApartFromConvolutions) {
    FakeCudaDevice none;
    auto registry = std::make_shared<CudaResource>(none);
    FakeCudaModule<float> device(8, 6, false, registry);
    // Algorithm 3 differs from the fallback 0, so finding it in the second handle proves that the
    // saved result was used.
    device.fake.setBackwardDataResults({{3, 0, 0.5f, 0, 0}});
    const Deconvolution d{1, 2, 3, 3, 2, 1, 3, 3, 1, 1, 2, 2, 1, 1, true, 4};
    create(device, d);
    EXPECT_EQ(device.fake.callNames("cudnnFindConvolutionBackwardData").size(), 1u);
    device.fake.clearCalls();
    const Made second = create(device, d);
    // The shorter name also covers a forward search, so the second creation may not search in
    // either direction.
    EXPECT_TRUE(device.fake.callNames("cudnnFindConvolution").empty());
    EXPECT_EQ(CudaModuleBase::lockHandle<DeconvolutionHandle>(second.handle)->algorithm, 3);
    EXPECT_EQ(registry->savedAlgorithms().backwardDataCount(), 1u);
    EXPECT_EQ(registry->savedAlgorithms().forwardCount(), 0u);
    // The key is spelled out in full, so a change to its fields or their order fails here.
    EXPECT_TRUE(
        registry->savedAlgorithms().findBackwardData("0:s:4:3:3:2:1:w:4:3:3:2:2:1:1:2:2:1:1:1"));
}

TYPED_TEST(CudaDeconvolutionTypes, DeconvolutionsAgainstTheReference) {
    const bool half = sizeof(TypeParam) == 2;
    // In the third case the width is 3 * 3 + 3 + 2 = 14 while kernel copies end at column 11, so
    // columns 12 and 13 must hold the bias alone.
    const Deconvolution cases[] = {
        {1, 3, 4, 5, 4, 1, 3, 3, 1, 1, 2, 2, 1, 1, true, 4},   // strides, pads, output padding
        {2, 4, 3, 3, 6, 2, 2, 2, 0, 0, 2, 2, 0, 0, false, 4},  // groups
        {1, 2, 5, 4, 3, 1, 4, 3, 2, 0, 1, 3, 0, 2, true, 4},   // per-axis settings
        {2, 4, 1, 9, 6, 2, 1, 3, 0, 1, 1, 2, 0, 1, true, 3},   // one axis
        {1, 2, 1, 7, 2, 1, 1, 5, 0, 2, 1, 1, 0, 0, false, 3},
    };
    for (const Deconvolution& d : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "rank " << d.rank << " " << d.kh << "x" << d.kw << " group " << d.group);
        FakeCudaModule<TypeParam> device;
        const Made made = create(device, d);
        device.module->runDeconvolution(made.handle);
        std::vector<double> magnitude;
        const std::vector<double> want = reference(d, made.x, made.w, made.b, &magnitude);
        std::vector<float> got(want.size());
        device.module->downloadMemory(got.data(), made.output, got.size());
        // The tolerance grows with the sum of |terms|, not with the result: terms that cancel
        // leave a small value but keep their rounding error. The 1e-6 keeps the bound above zero
        // when that sum is 0.
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], (half ? 1e-2 : 1e-4) * magnitude[i] + 1e-6) << i;
        EXPECT_TRUE(device.module->updateDeconvolutionHandle(made.handle, made.output, made.input,
                                                             made.weight, made.bias));
    }
}
#endif

}  // namespace
}  // namespace cuda_deconvolution_test
