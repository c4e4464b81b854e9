/*
 * Checks the host and accelerator buffers that hold blob data: their text form, copying, the
 * moment memory is taken and given back, and the rounding of device lengths. Host buffers either
 * allocate at once or draw a block from a planner between beginRun and endRun. Device buffers get
 * their memory from a fake module, whose call counts and recorded sizes show what was asked of it.
 * A device buffer does not keep its module alive, so the tests also destroy handle and module
 * ahead of the buffer.
 */
#include "core/graph/blob_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "support/fake_accelerator_module.h"
#include "util/dsa_memory_manager.h"
#include "util/exceptions.h"

namespace blob_buffer_test {

using namespace nodra::core::blob;
using nodra::core::Shape;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::util::exceptions::NodraInternalLogicError;

namespace {

// Lowercase hex without a 0x prefix, the form in which a buffer gives its own address as its id.
std::string hexOf(const void* p) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
}

TEST(BlobBuffer, TextNamesSizeIdOwnersAndReferrers) {
    CpuBuffer cpu(4096);
    EXPECT_EQ(cpu.id(), hexOf(&cpu));
    ASSERT_FALSE(cpu.id().empty());
    EXPECT_NE(cpu.id()[0], '0');
    EXPECT_EQ(cpu.id().find_first_not_of("0123456789abcdef"), std::string::npos);
    cpu.addOwner("x_cpu");
    cpu.addOwner("conv1_cpu");
    // Adding a name again changes nothing: two owners are counted. The text lists names in sorted
    // order, so conv1_cpu comes before x_cpu although it was added later.
    cpu.addOwner("x_cpu");
    cpu.addReferrer("y_cpu");
    EXPECT_EQ(cpu.toString(), "CpuBuffer<bytes:4096 id:" + cpu.id() +
                                  " owners:<conv1_cpu,x_cpu> referrers:<y_cpu>>");
    EXPECT_EQ(cpu.ownerCount(), 2u);
    EXPECT_EQ(cpu.referrerCount(), 1u);

    // An unknown name is ignored, so the total stays at two owners and one referrer.
    cpu.removeView("nobody");
    EXPECT_EQ(cpu.ownerCount() + cpu.referrerCount(), 3u);
    // removeView serves both roles: y_cpu is a referrer and x_cpu an owner. One call removes x_cpu
    // for good although it was added twice, and a group left without names disappears from the
    // text.
    cpu.removeView("y_cpu");
    cpu.removeView("x_cpu");
    EXPECT_EQ(cpu.toString(), "CpuBuffer<bytes:4096 id:" + cpu.id() + " owners:<conv1_cpu>>");

    auto module = FakeAcceleratorModule::create();
    auto dnn = DnnBuffer::createWithLength(100, module);
    EXPECT_EQ(dnn->toString(), "DnnBuffer<bytes:128 id:" + dnn->id() + ">");
    dnn->addReferrer("a_dnn");
    EXPECT_EQ(dnn->toString(), "DnnBuffer<bytes:128 id:" + dnn->id() + " referrers:<a_dnn>>");
    EXPECT_NE(dnn->id(), cpu.id());

    cpu.setLastWriter("conv1_cpu");
    EXPECT_EQ(cpu.lastWriter(), "conv1_cpu");
}

// Copies in both directions between 100 and 64 bytes. Into the small buffer all 64 bytes become
// 0xBB; into the big one the first 64 become 0x55 and the other 36 keep their 0xBB.
TEST(BlobBuffer, CopiesTheSmallerLength) {
    for (bool bigToSmall : {true, false}) {
        CpuBuffer big(100), small(64);
        std::memset(big.getData(), 0xBB, 100);
        std::memset(small.getData(), 0x55, 64);
        CpuBuffer& to = bigToSmall ? small : big;
        CpuBuffer& from = bigToSmall ? big : small;
        to.copyFrom(from);
        const auto* bytes = static_cast<const unsigned char*>(to.getData());
        const unsigned char copied = bigToSmall ? 0xBB : 0x55;
        for (size_t i = 0; i < to.byteSize(); ++i) {
            ASSERT_EQ(bytes[i], i < 64 ? copied : 0xBB) << i;
        }
    }
    CpuBuffer target(8);
    const char text[] = "0123456789";
    // Ten bytes offered to a buffer of eight: the copy stops at the buffer's size.
    target.copyFromBytes(text, 10);
    EXPECT_EQ(std::memcmp(target.getData(), text, 8), 0);
    std::memset(target.getData(), 0, 8);
    // Three bytes end with '2' at index 2; index 3 keeps the zero set just before, so a short copy
    // does not touch the rest.
    target.copyFromBytes(text, 3);
    EXPECT_EQ(static_cast<const char*>(target.getData())[2], '2');
    EXPECT_EQ(static_cast<const char*>(target.getData())[3], 0);
}

TEST(BlobBuffer, PlannedBufferTakesItsBlockOnFirstUse) {
    // Declared ahead of the buffers that use it, so it is destroyed after them and can still take
    // back their blocks.
    nodra::util::memory_manager::DSAMemoryManager planner;
    CpuBuffer eager(32);
    EXPECT_TRUE(eager.isAllocated());
    EXPECT_FALSE(eager.isPlanned());
    eager.releaseData();  // nothing to hand back
    EXPECT_TRUE(eager.isAllocated());

    auto planned = std::make_unique<CpuBuffer>(200, &planner);
    EXPECT_TRUE(planned->isPlanned());
    EXPECT_FALSE(planned->isAllocated());
    // The run has to be open before the first getData(), which is the call that takes the block;
    // later calls return the same address until releaseData().
    planner.beginRun();
    void* first = planned->getData();
    std::memset(first, 1, 200);
    EXPECT_TRUE(planned->isAllocated());
    EXPECT_EQ(planned->getData(), first);
    planned->releaseData();
    EXPECT_FALSE(planned->isAllocated());
    planner.endRun();
    planner.beginRun();  // plans the recorded block
    // The 200 byte request recorded in the first run becomes an arena of 256 bytes, and as the
    // only block it sits at the arena's start.
    EXPECT_EQ(planner.getArenaSize(), 256u);
    EXPECT_EQ(planned->getData(), planner.arenaData());
    // Done while the run is still open, so the block is back before endRun().
    planned.reset();  // destruction hands the block back
    planner.endRun();

    CpuBuffer orphan(16, nullptr);  // no planner: eager
    EXPECT_TRUE(orphan.isAllocated());
}

TEST(BlobBuffer, DnnLengthIsRoundedToTheDeviceUnit) {
    struct Case {
        bool fp16;
        uint64_t alignment;
        uint64_t request;
        // Lengths go up to a multiple of alignment times element size, 4 bytes or 2 with fp16.
        // With alignment 8 the units are 32 and 16, so 100 becomes 128 or 112, and 17 becomes 32
        // with fp16. Alignment 1 still rounds 5 to 8; alignment 0 turns rounding off, and a length
        // of 0 stays 0.
        uint64_t expect;
    } cases[] = {
        {false, 8, 100, 128}, {true, 8, 100, 112}, {false, 8, 0, 0},  {false, 8, 32, 32},
        {true, 8, 17, 32},    {false, 1, 5, 8},    {false, 0, 5, 5},
    };
    for (const Case& c : cases) {
        FakeAcceleratorModule::Options options;
        options.fp16 = c.fp16;
        options.alignment = c.alignment;
        auto module = FakeAcceleratorModule::create(options);
        auto buffer = DnnBuffer::createWithLength(c.request, module);
        EXPECT_EQ(buffer->byteSize(), c.expect) << c.request;
        ASSERT_EQ(module->createdBufferSizes().size(), 1u);
        // The module must be asked for the rounded length; rounding only the size that the buffer
        // reports would leave the device memory short.
        EXPECT_EQ(module->createdBufferSizes()[0], c.expect);
        EXPECT_EQ(module->bufferBytes(buffer->getHandle()), c.expect);
    }
}

TEST(BlobBuffer, DnnBufferDestructionAsksTheModuleOnlyWhileTheHandleLives) {
    auto module = FakeAcceleratorModule::create();
    {
        auto buffer = DnnBuffer::createWithLength(64, module);
        EXPECT_EQ(module->liveBuffers(), 1u);
    }
    EXPECT_EQ(module->calls(FakeOp::destroyBuffer), 1);
    EXPECT_EQ(module->liveBuffers(), 0u);

    // The module destroyed it already: nothing is called.
    auto buffer = DnnBuffer::createWithLength(64, module);
    module->destroyBuffer(buffer->getHandle());
    buffer.reset();
    // One call came from the block above and one from the test itself; the reset added none
    // because the handle had already expired.
    EXPECT_EQ(module->calls(FakeOp::destroyBuffer), 2);

    // The module is gone: its handles expired, nothing is called (ASan would see a
    // call into the freed module).
    buffer = DnnBuffer::createWithLength(64, module);
    std::weak_ptr<FakeAcceleratorModule> weak = module;
    module.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(buffer->getHandle().expired());
    // With the module gone the state query answers 0 instead of calling into it.
    EXPECT_EQ(buffer->queryState(), 0);
    buffer.reset();
}

TEST(BlobBuffer, DelayedAndShapeBuffers) {
    auto module = FakeAcceleratorModule::create();
    auto delayed = DnnBuffer::createDelayedAllocBuffer(100, module);
    // The rounded size is known at once, but no device memory exists yet: the handle is expired,
    // and so destruction has nothing to ask of the module.
    EXPECT_EQ(delayed->byteSize(), 128u);
    EXPECT_TRUE(delayed->getHandle().expired());
    delayed.reset();
    EXPECT_EQ(module->calls(FakeOp::destroyBuffer), 0);

    // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
    try {
        DnnBuffer::createWithShape(Shape(2, 3), module);
        ADD_FAILURE();
    } catch (const NodraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Unsupported buffer allocation.");
    }
    // The fake reads its options at each call, so changing them on a live module affects the next
    // request.
    module->options().shapeBuffers = true;
    auto shaped = DnnBuffer::createWithShape(Shape(2, 3), module);
    // The size is the element count, 2 * 3, neither multiplied by an element size nor rounded up
    // as a length would be.
    EXPECT_EQ(shaped->byteSize(), 6u);
    EXPECT_FALSE(shaped->getHandle().expired());

    module->options().bufferState = 1;
    EXPECT_EQ(shaped->queryState(), 1);
    EXPECT_THROW(DnnBuffer::createWithLength(4, nullptr), NodraInternalLogicError);
}

}  // namespace
}  // namespace blob_buffer_test
