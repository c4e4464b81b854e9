// The test double every accelerator-side test relies on: it must store, convert and
// check like a device would.
#include "support/fake_accelerator_module.h"

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace fake_accelerator_module_test {

using namespace nodra::test;
using nodra::dnn::DimXYZW;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraInternalLogicError;

namespace {

// The count is x * y and the rank is 2 only when y exceeds 1: dims(4) is a rank 1 shape of 4
// elements.
DimXYZW dims(int32_t x, int32_t y = 1) { return DimXYZW{x, y, 1, 1, x * y, y > 1 ? 2 : 1}; }

// Runs f and returns the text of what it throws. The placeholder returned when nothing is thrown
// makes a comparison with an expected message fail readably; an exception not derived from
// std::exception passes through.
template <typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(FakeAcceleratorModule, StoresInTheDevicePrecision) {
    for (bool fp16 : {false, true}) {
        FakeAcceleratorModule::Options options;
        options.fp16 = fp16;
        FakeAcceleratorModule module(options);
        EXPECT_EQ((module.getDeviceSpec().lock()->flags & 2) != 0, fp16);
        auto buffer = module.createBuffer(64);
        auto memory = module.createMemory(buffer, dims(4), 2);
        // 65504 is the largest finite half value, and 1 and -2.5 are exact in half too, so only
        // 0.1 tells the two precisions apart.
        const float in[4] = {1.0f, 0.1f, -2.5f, 65504.0f};
        module.uploadMemory(memory, in, 4);
        float out[4] = {};
        module.downloadMemory(out, memory, 4);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[2], -2.5f);
        EXPECT_EQ(out[3], 65504.0f);
        if (fp16) {
            EXPECT_NE(out[1], 0.1f);  // rounded to half precision
            EXPECT_NEAR(out[1], 0.1f, 1e-4f);
        } else {
            EXPECT_EQ(out[1], 0.1f);
        }
        // A second memory over the same bytes sees the values.
        auto alias = module.createMemory(buffer, dims(2), 3);
        // Offsets count elements: the alias starts at 3 and the first memory at 2, so the alias
        // begins at that memory's element 1. Comparing with out[1] rather than 0.1f holds in both
        // precisions.
        EXPECT_EQ(module.readMemory(alias), (std::vector<float>{out[1], -2.5f}));
        auto copy = module.createMemory(module.createBuffer(64), dims(2), 0);
        // The last argument is an offset into the source, so the two-element copy receives
        // elements 2 and 3.
        module.transferMemory(copy, memory, 2);
        EXPECT_EQ(module.readMemory(copy), (std::vector<float>{-2.5f, 65504.0f}));
        // The counts stay at 1 although readMemory ran twice: reading for a check is not counted
        // as a download.
        EXPECT_EQ(module.calls(FakeOp::uploadMemory), 1);
        EXPECT_EQ(module.calls(FakeOp::downloadMemory), 1);
        EXPECT_EQ(module.calls(FakeOp::transferMemory), 1);
    }
}

TEST(FakeAcceleratorModule, ChecksBoundsAndLifetimes) {
    FakeAcceleratorModule module;
    auto buffer = module.createBuffer(16);
    // The 16 bytes hold four 4-byte elements; a fifth would run past the end.
    EXPECT_THROW(module.createMemory(buffer, dims(5), 0), FakeModuleMisuse);
    auto memory = module.createMemory(buffer, dims(4), 0);
    float values[5] = {};
    EXPECT_THROW(module.uploadMemory(memory, values, 5), FakeModuleMisuse);
    // The buffer goes first while a memory still refers to it: using that memory is then a misuse,
    // yet it can still be destroyed below.
    module.destroyBuffer(buffer);
    EXPECT_TRUE(buffer.expired());
    EXPECT_THROW(module.downloadMemory(values, memory, 4), FakeModuleMisuse);
    EXPECT_EQ(messageOf([&] { module.destroyBuffer(buffer); }), "Buffer is already destroyed.");
    module.destroyMemory(memory);
    EXPECT_EQ(messageOf([&] { module.destroyMemory(memory); }), "Memory is already destroyed.");
    auto handle = module.createHandle();
    module.destroyHandle(handle);
    EXPECT_EQ(messageOf([&] { module.destroyHandle(handle); }), "Handle is already destroyed.");
    // The refused createMemory must not leave a live object behind either.
    EXPECT_EQ(module.liveBuffers() + module.liveMemories() + module.liveHandles(), 0u);
}

TEST(FakeAcceleratorModule, AnswersAndFaults) {
    FakeAcceleratorModule module;
    EXPECT_EQ(module.queryStatus(), 1);
    EXPECT_EQ(module.getBufferHandle(0), 0);
    EXPECT_EQ(messageOf([&] { module.getMemoryHandle(1); }), "Unexpected buffer type.");
    EXPECT_EQ(messageOf([&] { module.createBufferWithShape(dims(2)); }),
              "Unsupported buffer allocation.");
    // Unlike the shaped buffer above, a delayed allocation does not throw but gives a reference
    // that has already expired.
    EXPECT_TRUE(module.createDelayedAllocBuffer().expired());
    EXPECT_EQ(module.getMemoryAlignment(), 8u);
    // Options can be changed on a live module: the next query reports 16 instead of 8.
    module.options().alignment = 16;
    module.options().bufferState = 1;
    EXPECT_EQ(module.getMemoryAlignment(), 16u);
    EXPECT_EQ(module.queryMemoryHandle({}), 1);

    // The last two arguments let 1 call pass and then fail 2, so of the four calls below the first
    // and fourth succeed.
    module.failNext(
        FakeOp::createBuffer, [] { throw NodraDnnError("device lost"); }, 1, 2);
    EXPECT_FALSE(module.createBuffer(4).expired());
    EXPECT_EQ(messageOf([&] { module.createBuffer(4); }), "device lost");
    EXPECT_EQ(messageOf([&] { module.createBuffer(4); }), "device lost");
    EXPECT_FALSE(module.createBuffer(4).expired());
    // Failed calls are counted too, whereas only the two successful ones record a size.
    EXPECT_EQ(module.calls(FakeOp::createBuffer), 4);
    EXPECT_EQ(module.createdBufferSizes().size(), 2u);

    // Without an override the direct upload is the plain upload.
    struct Plain : FakeAcceleratorModule {
        // The qualified call runs the base class's implementation without virtual dispatch; an
        // unqualified one would call this override again without end.
        void uploadMemoryDirect(nodra::dnn::DnnMemoryRef m, const float* s, size_t n) override {
            DnnAcceleratorModule::uploadMemoryDirect(m, s, n);
        }
    } plain;
    auto memory = plain.createMemory(plain.createBuffer(8), dims(2), 0);
    const float in[2] = {3.0f, 4.0f};
    plain.uploadMemoryDirect(memory, in, 2);
    // The base implementation must have gone through uploadMemory, where the fake counts the call
    // and stores the values.
    EXPECT_EQ(plain.calls(FakeOp::uploadMemory), 1);
    EXPECT_EQ(plain.readMemory(memory), (std::vector<float>{3.0f, 4.0f}));
}

}  // namespace
}  // namespace fake_accelerator_module_test
