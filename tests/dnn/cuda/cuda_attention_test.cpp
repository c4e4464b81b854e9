// Attention: the flash attention kernel through its host launcher (the block
// emulator) against a double softmax-attention reference in both element types
// (partial bands and tiles, every mask broadcast, operands shared by heads or batch
// items, the accumulator in shared memory or in the output, a fully masked row), and
// its shared-memory size; the attention group of the module: the handle kind from the
// device's shared memory, the naive path's cuBLASLt plans read back from the real
// library and the fake, the products slice by slice, and both handle kinds on the
// fake device against the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/attention.h"
#include "dnn/cuda/ops/attention.h"
#include "support/attention_layer_run.h"
#include "support/attention_reference.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#endif

namespace cuda_attention_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaDevice;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;
using nodra::test::attentionReference;
using nodra::test::HostTensor;

// An operand's exact values as the shared reference's tensor (row-major N, C, H, W).
HostTensor hostTensor(const uint4& s, const std::vector<double>& exact) {
    HostTensor t{{s.w, s.z, s.y, s.x}, std::vector<float>(exact.begin(), exact.end())};
    return t;
}

struct Case {
    uint32_t batch, heads, M, N, d, dv;
    bool sharedQ, sharedK, sharedV;  // one slab for every head (z = 1) or item (w = 1)
    uint4 mask;                      // (0, 0, 0, 0): none
};

template <typename E>
std::vector<E> elements(const uint4& s, uint32_t seed, double limit, std::vector<double>& exact) {
    std::vector<E> x = randomElements<E>(size_t(s.x) * s.y * s.z * s.w, limit, seed);
    exact.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) exact[i] = toDouble(x[i]);
    return x;
}

template <typename E>
void checkCase(const Case& c, bool sharedAccumulator, double tolerance) {
    SCOPED_TRACE(::testing::Message()
                 << "B " << c.batch << " H " << c.heads << " M " << c.M << " N " << c.N << " d "
                 << c.d << " dv " << c.dv << " mask " << c.mask.x << "x" << c.mask.y << "x"
                 << c.mask.z << "x" << c.mask.w << (sharedAccumulator ? " shared" : ""));
    const uint4 out{c.dv, c.M, c.heads, c.batch};
    const uint4 qs{c.d, c.M, c.sharedQ ? 1 : c.heads, c.batch};
    const uint4 ks{c.N, c.d, c.sharedK ? 1 : c.heads, c.sharedK ? 1 : c.batch};
    const uint4 vs{c.dv, c.N, c.heads, c.sharedV ? 1 : c.batch};
    std::vector<double> q, k, v, m;
    const std::vector<E> qe = elements<E>(qs, 1, 2.0, q), ke = elements<E>(ks, 2, 2.0, k);
    const std::vector<E> ve = elements<E>(vs, 3, 4.0, v);
    const bool masked = c.mask.x != 0;
    std::vector<E> me = masked ? elements<E>(c.mask, 4, 3.0, m) : std::vector<E>();
    const double scale = 1.0 / std::sqrt(double(c.d));
    const unsigned bytes = flashAttnSharedMemSize(64, 64, sharedAccumulator, c.dv);
    std::vector<E> y(size_t(out.x) * out.y * out.z * out.w + 1, fromDouble<E>(9.0));
    ASSERT_EQ(
        launchFlashAttention(y.data(), qe.data(), ke.data(), ve.data(), float(scale), out, qs, ks,
                             vs, masked ? me.data() : nullptr, masked ? c.mask : uint4{1, 1, 1, 1},
                             64, 64, bytes, false, sharedAccumulator),
        cudaSuccess);
    EXPECT_EQ(toDouble(y.back()), 9.0) << "written past the output";
    const HostTensor mt = masked ? hostTensor(c.mask, m) : HostTensor{};
    const std::vector<double> want =
        attentionReference(hostTensor(qs, q), hostTensor(ks, k), hostTensor(vs, v),
                           masked ? &mt : nullptr, {out.w, out.z, out.y, out.x}, float(scale));
    for (size_t i = 0; i + 1 < y.size(); ++i)
        ASSERT_NEAR(toDouble(y[i]), want[i], tolerance * 4.0) << "element " << i;
}

// Each block runs 512 emulated threads: the shapes stay small. The first three are
// also run in the half build.
const Case kCases[] = {
    // Partial bands and tiles, without and with a full mask.
    {1, 2, 70, 100, 8, 12, false, false, false, {0, 0, 0, 0}},
    {1, 2, 70, 100, 8, 12, false, false, false, {100, 70, 2, 1}},
    // One band and one tile, exactly full.
    {1, 1, 64, 64, 16, 16, false, false, false, {0, 0, 0, 0}},
    // Every other mask broadcast.
    {2, 1, 70, 100, 8, 12, false, false, false, {100, 70, 1, 1}},
    {1, 2, 5, 130, 4, 8, false, false, false, {1, 5, 2, 1}},
    {1, 2, 5, 130, 4, 8, false, false, false, {130, 1, 1, 1}},
    {2, 1, 3, 7, 4, 4, false, false, false, {1, 1, 1, 1}},
    // Operands shared by the heads or by the batch items.
    {2, 2, 9, 65, 8, 4, true, true, true, {65, 9, 1, 2}},
};

TEST(CudaAttentionKernels, FlashAgainstADoubleReference) {
    for (const bool shared : {false, true})
        for (size_t i = 0; i < std::size(kCases); ++i) {
            checkCase<float>(kCases[i], shared, 2e-5);
            // The half build rounds the running output after every tile without the
            // shared accumulator.
            if (i < 3) checkCase<__half>(kCases[i], shared, shared ? 4e-3 : 1e-2);
        }
}

// Rows whose every key is masked give 0 (the maximum's finite start and the sum's
// floor), and keep the other rows of the band exact.
template <typename E>
void checkMaskedRow(bool sharedAccumulator) {
    const uint32_t M = 3, N = 70, d = 4, dv = 5;
    const uint4 out{dv, M, 1, 1}, qs{d, M, 1, 1}, ks{N, d, 1, 1}, vs{dv, N, 1, 1}, ms{N, M, 1, 1};
    std::vector<double> q, k, v;
    const std::vector<E> qe = elements<E>(qs, 5, 2.0, q), ke = elements<E>(ks, 6, 2.0, k);
    const std::vector<E> ve = elements<E>(vs, 7, 4.0, v);
    std::vector<double> m(size_t(N) * M, 0.0);
    for (uint32_t n = 0; n < N; ++n) m[N + n] = -std::numeric_limits<double>::infinity();
    std::vector<E> me(m.size());
    for (size_t i = 0; i < m.size(); ++i) me[i] = fromDouble<E>(m[i]);
    std::vector<E> y(size_t(dv) * M);
    ASSERT_EQ(launchFlashAttention(y.data(), qe.data(), ke.data(), ve.data(), 0.5f, out, qs, ks, vs,
                                   me.data(), ms, 64, 64,
                                   flashAttnSharedMemSize(64, 64, sharedAccumulator, dv), true,
                                   sharedAccumulator),
              cudaSuccess);
    const HostTensor mt = hostTensor(ms, m);
    const std::vector<double> want = attentionReference(
        hostTensor(qs, q), hostTensor(ks, k), hostTensor(vs, v), &mt, {1, 1, M, dv}, 0.5f);
    for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_TRUE(std::isfinite(toDouble(y[i]))) << i;
        if (i / dv == 1)
            EXPECT_EQ(toDouble(y[i]), 0.0) << i;
        else
            ASSERT_NEAR(toDouble(y[i]), want[i], sizeof(E) == 4 ? 1e-5 : 2e-2) << i;
    }
}

TEST(CudaAttentionKernels, FullyMaskedRowIsZero) {
    for (const bool shared : {false, true}) {
        checkMaskedRow<float>(shared);
        checkMaskedRow<__half>(shared);
    }
}

TEST(CudaAttentionKernels, SharedMemorySizeAndGrid) {
    EXPECT_EQ(flashAttnSharedMemSize(64, 64, false, 64), 34816u);
    EXPECT_EQ(flashAttnSharedMemSize(64, 64, true, 64), 51200u);
    EXPECT_EQ(flashAttnSharedMemSize(64, 64, true, 128), 34816u + 256u * 128u);
    EXPECT_EQ(flashRowBlocks(64, 64), 1u);
    EXPECT_EQ(flashRowBlocks(65, 64), 2u);
    // A zero extent of the grid is a launch error.
    float x = 0;
    EXPECT_NE(
        launchFlashAttention(&x, &x, &x, &x, 1.0f, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1},
                             {1, 1, 1, 1}, nullptr, {1, 1, 1, 1}, 64, 64, 34816, false, false),
        cudaSuccess);
}

// ---- the attention group of the module

DeviceProperties sharedMemory(size_t optIn, size_t reserved, size_t perBlock) {
    DeviceProperties p = FakeCudaDevice::device("GPU", 8, 6);
    p.sharedMemPerBlockOptin = optIn;
    p.reservedSharedMemPerBlock = reserved;
    p.sharedMemPerBlock = perBlock;
    return p;
}

TEST(CudaAttention, FlashChoiceFromTheDeviceSharedMemory) {
    const struct {
        size_t optIn, reserved, perBlock;
        uint32_t dv;
        bool flash;
        unsigned bytes;
        bool raise, extra;
    } cases[] = {
        {65536, 0, 49152, 64, true, 51200, true, true},
        {65536, 0, 49152, 128, true, 34816, false, false},
        {65536, 0, 65536, 64, true, 51200, false, true},
        {101376, 1024, 49152, 252, true, 34816 + 256 * 252, true, true},
        {101376, 1024, 49152, 256, true, 34816, false, false},
        // At most 34816 bytes above the reserve: always naive (a strict comparison).
        {34816, 0, 49152, 1, false, 0, false, false},
        {35840, 1024, 49152, 64, false, 0, false, false},
        {1024, 4096, 49152, 64, false, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.optIn << " " << c.reserved << " dv " << c.dv);
        const FlashChoice choice =
            chooseFlashAttention(sharedMemory(c.optIn, c.reserved, c.perBlock), c.dv);
        EXPECT_EQ(choice.flash, c.flash);
        if (!c.flash) continue;
        EXPECT_EQ(choice.sharedBytes, c.bytes);
        EXPECT_EQ(choice.raiseLimit, c.raise);
        EXPECT_EQ(choice.extraTile, c.extra);
    }
}

// A layout attribute of 4 or 8 bytes read back.
int64_t layoutAttribute(DeviceApi& api, LibraryObject layout, int attribute) {
    const bool narrow =
        attribute == kCublasLtMatrixLayoutType || attribute == kCublasLtMatrixLayoutBatchCount;
    size_t written = 0;
    if (narrow) {
        int32_t v = -7;
        EXPECT_EQ(api.cublasLtMatrixLayoutGetAttribute(layout, attribute, &v, 4, &written), 0);
        return v;
    }
    int64_t v = -7;
    EXPECT_EQ(api.cublasLtMatrixLayoutGetAttribute(layout, attribute, &v, 8, &written), 0);
    return v;
}

// rows, columns, leading dimension, batch count, batch offset of A, B and C.
using PlanLayouts = std::array<std::array<int64_t, 5>, 3>;
void expectLayouts(DeviceApi& api, const MatmulPlan& plan, int dataType, const PlanLayouts& want) {
    const LibraryObject layouts[3] = {plan.layoutA, plan.layoutB, plan.layoutC};
    const int attributes[5] = {kCublasLtMatrixLayoutRows, kCublasLtMatrixLayoutCols,
                               kCublasLtMatrixLayoutLd, kCublasLtMatrixLayoutBatchCount,
                               kCublasLtMatrixLayoutStridedBatchOffset};
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(layoutAttribute(api, layouts[l], kCublasLtMatrixLayoutType), dataType);
        for (int a = 0; a < 5; ++a)
            EXPECT_EQ(layoutAttribute(api, layouts[l], attributes[a]), want[l][a])
                << "layout " << l << " attribute " << attributes[a];
    }
}

// The naive path's plans (dims W, H, C, N) as the library holds them: the real
// cuBLASLt (layouts need no device) and the fake.
TEST(CudaAttention, NaivePlansReadBackFromTheLibrary) {
    FakeCudaDevice fake;
    const struct {
        const char* name;
        AttentionDims q, k, v, out;
        PlanLayouts first, second;
    } cases[] = {
        {"8 heads, batch 2",
         {16, 5, 8, 2},
         {31, 16, 8, 2},
         {24, 31, 8, 2},
         {24, 5, 8, 2},
         {{{31, 16, 31, 16, 496}, {16, 5, 16, 16, 80}, {31, 5, 31, 16, 155}}},
         {{{24, 31, 24, 16, 744}, {31, 5, 31, 16, 155}, {24, 5, 24, 16, 120}}}},
        {"one key for every slice",
         {16, 5, 8, 1},
         {31, 16, 1, 1},
         {24, 31, 1, 1},
         {24, 5, 8, 1},
         {{{31, 16, 31, 8, 0}, {16, 5, 16, 8, 80}, {31, 5, 31, 8, 155}}},
         {{{24, 31, 24, 8, 0}, {31, 5, 31, 8, 155}, {24, 5, 24, 8, 120}}}},
        {"a key per head, not per batch item: slice by slice",
         {16, 5, 8, 2},
         {31, 16, 8, 1},
         {24, 31, 8, 2},
         {24, 5, 8, 2},
         {{{31, 16, 31, 1, 0}, {16, 5, 16, 1, 0}, {31, 5, 31, 1, 0}}},
         {{{24, 31, 24, 16, 744}, {31, 5, 31, 16, 155}, {24, 5, 24, 16, 120}}}},
        {"one slice",
         {16, 5, 1, 1},
         {31, 16, 1, 1},
         {24, 31, 1, 1},
         {24, 5, 1, 1},
         {{{31, 16, 31, 1, 0}, {16, 5, 16, 1, 0}, {31, 5, 31, 1, 0}}},
         {{{24, 31, 24, 1, 0}, {31, 5, 31, 1, 0}, {24, 5, 24, 1, 0}}}},
    };
    for (DeviceApi* api : {&cudaDeviceApi(), static_cast<DeviceApi*>(&fake)}) {
        for (const int dataType : {kCudaR32F, kCudaR16F}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << (api == &fake ? " fake" : "") << " type " << dataType);
                const AttentionDims score = attentionScoreDims(c.out, c.q, c.v);
                EXPECT_EQ(score, (AttentionDims{c.v[1], c.q[1], c.out[2], c.out[3]}));
                MatmulPlan first(*api), second(*api);
                planScoreProduct(first, dataType, c.q, c.k, score);
                planOutputProduct(second, dataType, c.out, c.v, score);
                EXPECT_EQ(first.stridedBatch, c.first[0][3] > 1);
                EXPECT_EQ(second.stridedBatch, c.second[0][3] > 1);
                expectLayouts(*api, first, dataType, c.first);
                expectLayouts(*api, second, dataType, c.second);
            }
        }
    }
    EXPECT_EQ(fake.liveObjects(), 0u);
}

TEST(CudaAttention, MaskBroadcastFlags) {
    EXPECT_EQ(attentionMaskFlags({31, 5, 1, 1}, {31, 5, 8, 2}),
              (std::array<bool, 4>{false, false, true, true}));
    EXPECT_EQ(attentionMaskFlags({1, 5, 8, 1}, {31, 5, 8, 2}),
              (std::array<bool, 4>{true, false, false, true}));
    EXPECT_EQ(attentionMaskFlags({31, 5, 8, 2}, {31, 5, 8, 2}),
              (std::array<bool, 4>{false, false, false, false}));
}

// S = scale * Q.K slice by slice on the fake for a key of one batch item (chosen by
// the head only) and for a query shared by every slice, against a double product.
TEST(CudaAttention, MatmulPerSliceForABroadcastKeyAndQuery) {
    FakeCudaDevice fake;
    fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
    LibraryObject lt = 0;
    ASSERT_EQ(fake.cublasLtCreateHandle(&lt), 0);
    const struct {
        AttentionDims q, k;
    } cases[] = {{{4, 3, 2, 2}, {5, 4, 2, 1}}, {{4, 3, 1, 1}, {5, 4, 2, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "key C " << c.k[2] << " N " << c.k[3]);
        const AttentionDims score{c.k[0], c.q[1], 2, 2};
        MatmulPlan plan(fake);
        planScoreProduct(plan, kCudaR32F, c.q, c.k, score);
        const std::vector<float> q = randomEighths(size_t(4) * 3 * c.q[2] * c.q[3], 1, 2);
        const std::vector<float> k = randomEighths(size_t(5) * 4 * c.k[2] * c.k[3], 2, 2);
        std::vector<float> s(5 * 3 * 4, 99.0f);
        const float scale = 0.5f, beta = 0.0f;
        fake.clearCalls();
        ASSERT_EQ(matmulPerSlice(fake, lt, plan, &scale, k.data(), q.data(), &beta, s.data(), c.k,
                                 c.q, score, 4, nullptr, sizeof(float)),
                  0);
        EXPECT_EQ(fake.callNames("cublasLtMatmul").size(), 4u);
        for (uint32_t b = 0; b < 2; ++b)
            for (uint32_t h = 0; h < 2; ++h)
                for (uint32_t r = 0; r < 3; ++r)
                    for (uint32_t n = 0; n < 5; ++n) {
                        const uint64_t qs =
                            (uint64_t(c.q[3] == 1 ? 0 : b) * c.q[2] + (c.q[2] == 1 ? 0 : h)) * 12;
                        const uint64_t ks =
                            (uint64_t(c.k[3] == 1 ? 0 : b) * c.k[2] + (c.k[2] == 1 ? 0 : h)) * 20;
                        double sum = 0;
                        for (uint32_t i = 0; i < 4; ++i)
                            sum += q[qs + r * 4 + i] * k[ks + i * 5 + n];
                        EXPECT_EQ(s[((b * 2 + h) * 3 + r) * 5 + n], float(scale * sum));
                    }
        // No slice: nothing is called.
        fake.clearCalls();
        EXPECT_EQ(matmulPerSlice(fake, lt, plan, &scale, k.data(), q.data(), &beta, s.data(), c.k,
                                 c.q, score, 0, nullptr, sizeof(float)),
                  0);
        EXPECT_TRUE(fake.callNames("cublasLtMatmul").empty());
    }
    EXPECT_EQ(fake.cublasLtDestroyHandle(lt), 0);
}

template <typename T>
class CudaAttentionTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaAttentionTypes, ElementTypes);

// Both handle kinds on the fake (flash on the host launcher, naive through the fake's
// products and the softmax kernels) against the double reference, with and without a
// broadcast mask and with an NHWC query; the update answers.
TYPED_TEST(CudaAttentionTypes, FlashAndNaiveHandlesAgainstADoubleReference) {
    const bool half = sizeof(TypeParam) == 2;
    for (const bool flash : {true, false}) {
        FakeCudaModule<TypeParam> device(flash ? sharedMemory(101376, 1024, 49152)
                                               : sharedMemory(32768, 1024, 49152));
        CudaModule<TypeParam>& module = *device.module;
        const uint32_t B = 2, H = 2, M = 5, N = 7, d = 8, dv = 6;
        for (const int maskKind : {0, 1, 2}) {  // none, (N, M, 1, 1), full
            SCOPED_TRACE(::testing::Message()
                         << (flash ? "flash" : "naive") << " mask " << maskKind);
            const std::array<uint32_t, 4> qd{d, M, H, B}, kd{N, d, H, B}, vd{dv, N, 1, B},
                od{dv, M, H, B};
            const std::array<uint32_t, 4> md{N, M, maskKind == 2 ? H : 1, maskKind == 2 ? B : 1};
            const DnnMemoryRef q = device.memory(recordOf(qd, 4)),
                               k = device.memory(recordOf(kd, 4));
            const DnnMemoryRef v = device.memory(recordOf(vd, 4)),
                               out = device.memory(recordOf(od, 4));
            const DnnMemoryRef mask =
                maskKind != 0 ? device.memory(recordOf(md, 4)) : DnnMemoryRef();
            HostTensor tensors[4] = {HostTensor::random({B, H, M, d}, 1),
                                     HostTensor::random({B, H, d, N}, 2),
                                     HostTensor::random({B, 1, N, dv}, 3),
                                     HostTensor::random({md[3], md[2], M, N}, 4, 2.0f)};
            const DnnMemoryRef memories[4] = {q, k, v, mask};
            for (int i = 0; i < (maskKind != 0 ? 4 : 3); ++i) {
                if (half)
                    for (float& x : tensors[i].data) x = float(toDouble(fromDouble<__half>(x)));
                module.uploadMemory(memories[i], tensors[i].data.data(), tensors[i].data.size());
            }
            if (maskKind == 1) module.lockMemory(q)->convertLayout();  // an NHWC query
            const DnnShapeDescriptor record{0, recordOf(od, 4)};
            EXPECT_TRUE(module.isAttentionSupported(&record, &record, &record, &record, &record));
            const DnnHandleRef handle = module.createAttentionHandle(out, q, k, v, mask, 0.375f);
            const auto held = CudaModuleBase::lockHandle<AttentionHandle>(handle);
            EXPECT_EQ(dynamic_cast<FlashAttentionHandle*>(held.get()) != nullptr, flash);
            EXPECT_EQ(held->scale, 0.375f);
            EXPECT_TRUE(module.updateAttentionHandle(handle, out, q, k, v, mask));
            EXPECT_FALSE(module.updateAttentionHandle(handle, out, k, q, v, mask));
            EXPECT_FALSE(module.updateAttentionHandle(handle, out, q, k, v,
                                                      maskKind != 0 ? DnnMemoryRef() : q));
            for (int run = 0; run < 2; ++run) {
                module.runAttention(handle);
                EXPECT_TRUE(module.updateAttentionHandle(handle, out, q, k, v, mask));
                std::vector<float> got(size_t(dv) * M * H * B);
                module.downloadMemory(got.data(), out, got.size());
                const std::vector<double> want = attentionReference(
                    tensors[0], tensors[1], tensors[2], maskKind != 0 ? &tensors[3] : nullptr,
                    {B, H, M, dv}, 0.375f);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], half ? 4e-3 : 2e-6) << i;
            }
            // Another element count in the same memory: the handle no longer fits.
            module.reshapeMemory(out, recordOf({dv, M, H * B, 1}, 4), false);
            EXPECT_FALSE(module.updateAttentionHandle(handle, out, q, k, v, mask));
            module.destroyHandle(handle);
        }
        EXPECT_FALSE(module.isTransposeAttentionSupported(
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0));
    }
}

// The fused Attention layer on both records of the host-emulation variant (whose
// device takes the flash path) against the same layer on the CPU, fed the values the
// record stores.
TEST(CudaAttentionLayer, MatchesTheCpuLayerOnBothRecords) {
    using Dims = std::vector<uint32_t>;
    const struct {
        const char* name;
        Dims q, k, v, mask;
    } cases[] = {
        {"no mask", {1, 2, 5, 8}, {1, 2, 8, 31}, {1, 2, 31, 8}, {}},
        {"mask broadcast over heads", {2, 2, 7, 16}, {2, 2, 16, 65}, {2, 2, 65, 12}, {2, 1, 7, 65}},
        {"rank 3, shared key and value", {3, 6, 16}, {1, 16, 20}, {1, 20, 16}, {6, 20}},
    };
    for (const bool fp16 : {false, true}) {
        std::string why;
        const auto module = nodra::test::cudaHostModule(fp16, why);
        if (!module) GTEST_SKIP() << why;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fp16 ? " FP16" : " FP32"));
            HostTensor in[4] = {HostTensor::random(c.q, 11), HostTensor::random(c.k, 12),
                                HostTensor::random(c.v, 13),
                                HostTensor::random(c.mask.empty() ? Dims{1} : c.mask, 14, 2.0f)};
            if (fp16)
                for (HostTensor& t : in)
                    for (float& x : t.data) x = float(toDouble(fromDouble<__half>(x)));
            const HostTensor* mask = c.mask.empty() ? nullptr : &in[3];
            const nodra::test::HarnessOutputs expected =
                nodra::test::runAttentionLayer(in[0], in[1], in[2], mask, nullptr, 0.3f, nullptr);
            auto instance = nodra::test::makeInstanceWithAccelerator(module, 1);
            instance->setDnnPreloadFlag(1);
            std::string type;
            const nodra::test::HarnessOutputs actual =
                nodra::test::runAttentionLayer(in[0], in[1], in[2], mask, instance, 0.3f, &type);
            EXPECT_EQ(type, "Attention_DNN");
            nodra::test::LayerHarness::expectNear(expected, actual, {fp16 ? 2e-2 : 1e-5, 0.0});
        }
    }
}
#endif

}  // namespace
}  // namespace cuda_attention_test
