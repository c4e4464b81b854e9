// The CUDA module's buffers and memories on the fake device, in the float and the
// half module: the stored dims of both layouts, the lazy shadow, layout conversion,
// windows in buffers (offsets, ends, 64-bit sizes), reshaping, host transfers with
// their copies and failures, host mapping of small memories, integrated-device
// placeholders, sharing, the start of a graph run, and the update of handles by
// memory identity.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "util/exceptions.h"
#include "util/half.h"
#endif

namespace cuda_memory_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraInternalLogicError;
using Dims = std::array<uint32_t, 4>;

// The engine's record of an N, C, H, W tensor.
DimXYZW record(int32_t n, int32_t c, int32_t h, int32_t w, int32_t rank = 4) {
    // Extents go in innermost first, so record(1, 3, 2, 2) becomes {2, 2, 3, 1} with count 12 and
    // rank 4. The count is an int32_t product, so shapes of 2^31 elements or more must be written
    // out as a DimXYZW instead.
    return DimXYZW{w, h, c, n, n * c * h * w, rank};
}

// 0, 1, 2, ...: exact in half precision up to 2048.
std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    // The wrap keeps a longer ramp exact in the half module too: element 2048 of a 2049-element
    // ramp is 0 again, not a value that would need rounding.
    for (size_t i = 0; i < count; ++i) values[i] = float(i % 2048);
    return values;
}

// The N, C, H, W values `nchw` in N, H, W, C order.
std::vector<float> toNhwc(const std::vector<float>& nchw, uint32_t n, uint32_t c, uint32_t h,
                          uint32_t w) {
    std::vector<float> out(nchw.size());
    // Reads each value at its N, C, H, W index and writes it where the channel varies fastest.
    // With c = 3, h = 2, w = 2, input element 4 (channel 1, row 0, column 0) lands at index 1, so
    // a ramp of 12 starts 0, 4, 8, 1, 5, 9.
    for (uint32_t in = 0; in < n; ++in)
        for (uint32_t ic = 0; ic < c; ++ic)
            for (uint32_t ih = 0; ih < h; ++ih)
                for (uint32_t iw = 0; iw < w; ++iw)
                    out[((in * h + ih) * w + iw) * c + ic] =
                        nchw[((in * c + ic) * h + ih) * w + iw];
    return out;
}

template <typename T>
float valueOf(T element) {
    // The branch is chosen at compile time because a float has no `bits` member; an ordinary `if`
    // would not compile for T = float.
    if constexpr (std::is_same_v<T, float>) {
        return element;
    } else {
        return nodra::util::halfToFloat(element.bits);
    }
}

// The fake module with the reads the cases check.
template <typename T>
struct Device : FakeCudaModule<T> {
    using FakeCudaModule<T>::FakeCudaModule;
    // Gives the concrete memory behind the engine's reference, so that a case can look at layout,
    // shadow and flags. The shared pointer also keeps the object alive for as long as the caller
    // holds it.
    std::shared_ptr<CudaMemory<T>> held(const DnnMemoryRef& memory) {
        return this->module->lockMemory(memory);
    }
    // Goes through the module's own transfer, so the values come back in N, C, H, W order even
    // when the memory is stored as NHWC. Use stored() below to see the order the elements really
    // have.
    std::vector<float> download(const DnnMemoryRef& memory) {
        std::vector<float> values(held(memory)->elementCount());
        this->module->downloadMemory(values.data(), memory, values.size());
        return values;
    }
    // The stored elements of a memory, read straight from the fake's host memory.
    std::vector<float> stored(const CudaMemory<T>& memory) {
        std::vector<float> values;
        for (uint64_t i = 0; i < memory.elementCount(); ++i)
            values.push_back(valueOf(memory.device()[i]));
        return values;
    }
};

template <typename T>
class CudaMemoryTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
// Each body below runs once per element type, so byte sizes and limits in it have to come from
// sizeof(TypeParam), not from a fixed 4.
TYPED_TEST_SUITE(CudaMemoryTypes, ElementTypes);

TYPED_TEST(CudaMemoryTypes, SetShapeStoresEachLayoutsOrder) {
    Device<TypeParam> device;
    // Dims are listed innermost first. For n, c, h, w = 2, 3, 4, 5 the NCHW order is w, h, c, n;
    // in NHWC the channel moves to the front and the rest keep their order.
    const struct {
        uint32_t layout;
        Dims stored;
    } cases[] = {{kLayoutNchw, {5, 4, 3, 2}}, {kLayoutNhwc, {3, 5, 4, 2}}};
    for (const auto& c : cases) {
        CudaMemory<TypeParam> memory(device.fake, c.layout);
        memory.setShape(2, 3, 4, 5, 4);
        EXPECT_EQ(memory.storedDims(), c.stored) << c.layout;
        // The logical dims do not depend on the layout: both cases must report w, h, c, n.
        EXPECT_EQ(memory.logicalDims(), (Dims{5, 4, 3, 2}));
        EXPECT_EQ(memory.elementCount(), 120u);
        EXPECT_EQ(memory.rank(), 4u);
    }
    // 64-bit count of 32-bit dims.
    CudaMemory<TypeParam> large(device.fake);
    // 65536 * 65536 * 2 is 2^33, which a 32-bit product would wrap to 0. Only the shape is set and
    // allocate() is not called, so the size costs no storage.
    large.setShape(65536, 65536, 2, 1, 4);
    EXPECT_EQ(large.elementCount(), uint64_t{1} << 33);
}

TYPED_TEST(CudaMemoryTypes, TheShadowIsTransposedOncePerWriteOfTheOwner) {
    Device<TypeParam> device;
    const DnnMemoryRef memory = device.memory(record(1, 3, 2, 2));
    const std::vector<float> values = ramp(12);
    device.module->uploadMemory(memory, values.data(), values.size());
    // The shadow below is a plain reference obtained from this memory, so the owner is held in a
    // shared pointer for the whole case.
    const auto owner = device.held(memory);
    CudaMemory<TypeParam>& shadow = owner->getInLayout(kLayoutNhwc);
    EXPECT_EQ(shadow.storedDims(), (Dims{3, 2, 2, 1}));
    EXPECT_EQ(shadow.layout(), kLayoutNhwc);
    EXPECT_TRUE(shadow.valid());
    EXPECT_EQ(device.stored(shadow), toNhwc(values, 1, 3, 2, 2));
    // Spoil the shadow: a second request does not transpose again...
    std::memset(static_cast<void*>(shadow.device()), 0, 12 * sizeof(TypeParam));
    // Zeros stay in place only if nothing is transposed again, so the spoiled contents tell a
    // cached shadow from one that was quietly rebuilt with the same data.
    EXPECT_EQ(&owner->getInLayout(kLayoutNhwc), &shadow);
    EXPECT_EQ(device.stored(shadow), std::vector<float>(12, 0.0f));
    // ...until the owner is written.
    owner->markWritten(false);
    // The result is not taken on purpose: the reference from the first request must see the new
    // data, which means the refresh happens in the same shadow object.
    owner->getInLayout(kLayoutNhwc);
    EXPECT_EQ(device.stored(shadow), toNhwc(values, 1, 3, 2, 2));
    // Asking for the layout the memory already has gives the memory itself, with no shadow
    // involved.
    EXPECT_EQ(&owner->getInLayout(kLayoutNchw), owner.get());
}

TYPED_TEST(CudaMemoryTypes, ConvertLayoutKeepsTheLogicalDimsAndTheData) {
    Device<TypeParam> device;
    const std::vector<float> values = ramp(24);
    // A window (the data is copied back into the buffer) and an owning memory (it
    // takes over the shadow's storage).
    const auto owning = std::make_shared<CudaMemory<TypeParam>>(device.fake);
    // This memory is built outside the module, and the DnnMemoryRef made from it in the loop does
    // not own it. The local shared pointer is what keeps it alive through the calls.
    owning->setShape(1, 2, 3, 4, 4);
    ASSERT_EQ(owning->allocate(), kCudaSuccess);
    const DnnMemoryRef window = device.memory(record(1, 2, 3, 4));
    for (const DnnMemoryRef& memory :
         {window, DnnMemoryRef(std::static_pointer_cast<DnnMemoryInterface>(owning))}) {
        device.module->uploadMemory(memory, values.data(), values.size());
        const auto held = device.held(memory);
        held->convertLayout();
        EXPECT_EQ(held->layout(), kLayoutNhwc);
        EXPECT_EQ(held->logicalDims(), (Dims{4, 3, 2, 1}));
        EXPECT_EQ(held->storedDims(), (Dims{2, 4, 3, 1}));
        // The shadow made for the conversion must not outlive it: once the memory itself is NHWC,
        // a leftover NHWC shadow would be a second copy that could go stale.
        EXPECT_FALSE(held->shadow());
        EXPECT_EQ(device.stored(*held), toNhwc(values, 1, 2, 3, 4));
        // The shape is reported in logical order although the memory is now NHWC. Its count field
        // is 0 here, not 24, so a caller that needs the element count has to multiply the extents.
        const DimXYZW shape = device.module->getMemoryShape(memory);
        EXPECT_EQ(
            (std::vector<int32_t>{shape.x, shape.y, shape.z, shape.w, shape.count, shape.rank}),
            (std::vector<int32_t>{4, 3, 2, 1, 0, 4}));
        // The stored order has changed, yet the download still returns the original N, C, H, W
        // sequence.
        EXPECT_EQ(device.download(memory), values);
    }
}

TYPED_TEST(CudaMemoryTypes, WindowsLieInsideTheirBuffer) {
    Device<TypeParam> device;
    const uint64_t size = sizeof(TypeParam);
    const DnnBufferRef buffer = device.module->createBuffer(1024);
    // The offset counts elements, not bytes: 3 means 12 bytes into the buffer for float and 6 for
    // half. The pointer difference below is taken in char units to check exactly that.
    const auto window = device.held(device.module->createMemory(buffer, record(1, 1, 1, 8), 3));
    const auto first = device.held(device.module->createMemory(buffer, record(1, 1, 1, 8), 0));
    EXPECT_EQ(reinterpret_cast<char*>(window->device()) - reinterpret_cast<char*>(first->device()),
              3 * int64_t(size));
    EXPECT_TRUE(window->inBuffer());
    // The last element ends at the buffer's end; one byte further does not fit.
    const int32_t fits = int32_t(1024 / size) - 3;
    EXPECT_NO_THROW(device.module->createMemory(buffer, record(1, 1, 1, fits), 3));
    const DnnBufferRef tight = device.module->createBuffer(fits * size + 3 * size - 1);
    // The last two cases would pass with careless arithmetic. 2^31 elements of 4 or 2 bytes are
    // 2^33 or 2^32 bytes, both 0 in 32 bits; an offset of 2^63 elements is 2^65 or 2^64 bytes,
    // both 0 in 64 bits, and would look like the start of the buffer.
    const struct {
        DnnBufferRef buffer;
        DimXYZW shape;
        size_t offset;
    } refused[] = {
        {tight, record(1, 1, 1, fits), 3},
        // 2^31 elements: 8 or 4 GiB, past the buffer whatever a 32-bit size would say.
        {buffer, DimXYZW{32768, 65536, 1, 1, INT32_MIN, 2}, 0},
        // An offset whose byte count overflows 64 bits.
        {buffer, record(1, 1, 1, 1), size_t{1} << 63},
    };
    for (const auto& c : refused) {
        // ADD_FAILURE records the missing error and lets the loop go on to the next case. An
        // exception of another type is not caught here and fails the test.
        try {
            device.module->createMemory(c.buffer, c.shape, c.offset);
            ADD_FAILURE() << "accepted " << c.offset;
        } catch (const NodraDnnError& error) {
            EXPECT_STREQ(error.what(), "cannot allocate memory in buffer.");
        }
    }
}

TYPED_TEST(CudaMemoryTypes, ReshapeKeepsTheElementCount) {
    Device<TypeParam> device;
    const std::vector<float> values = ramp(24);
    const DnnMemoryRef memory = device.memory(record(1, 2, 3, 4));
    device.module->uploadMemory(memory, values.data(), values.size());
    // 1x2x3x4 and 1x1x6x4 both hold 24 elements, so only the dims change and the data stays in
    // order. The 6x5 shape further down would need 30 and is refused.
    device.module->reshapeMemory(memory, record(1, 1, 6, 4), true);
    EXPECT_EQ(device.held(memory)->logicalDims(), (Dims{4, 6, 1, 1}));
    EXPECT_EQ(device.download(memory), values);
    try {
        device.module->reshapeMemory(memory, record(1, 1, 6, 5), true);
        ADD_FAILURE() << "accepted another count";
    } catch (const NodraInternalLogicError& error) {
        EXPECT_STREQ(error.what(), "Cuda error. Memory size mismatch.");
    }
    // An NHWC memory is converted to NCHW first, so the data keeps its NCHW order.
    device.held(memory)->convertLayout();
    // 2x3x4x1 is again 24 elements. Reshaping the NHWC storage directly would keep the count but
    // scramble the values, which the download below would show.
    device.module->reshapeMemory(memory, record(2, 3, 4, 1, 4), false);
    EXPECT_EQ(device.held(memory)->layout(), kLayoutNchw);
    EXPECT_EQ(device.download(memory), values);
}

TYPED_TEST(CudaMemoryTypes, HostTransfersUseTheDefaultStreamCopies) {
    Device<TypeParam> device;
    const std::vector<float> values = ramp(2000);
    // The memory is a window in a buffer, so it is written by a copy even in the half module,
    // where its 2000 elements take only 4000 bytes.
    const DnnMemoryRef memory = device.memory(record(1, 4, 25, 20));
    // Drops the calls recorded while the module and the memory were set up, so that the lists
    // below hold the calls of a single transfer.
    device.fake.clearCalls();
    device.module->uploadMemory(memory, values.data(), values.size());
    EXPECT_EQ(device.fake.callNames("cudaMemcpy"), std::vector<std::string>{"cudaMemcpyAsync1"});
    EXPECT_TRUE(device.held(memory)->persistent());
    device.fake.clearCalls();
    EXPECT_EQ(device.download(memory), values);
    // The whole sequence is compared, order included. The copy is asynchronous, so without the
    // synchronize after it the download could return before the host values are there.
    EXPECT_EQ(
        device.fake.callNames("cuda"),
        (std::vector<std::string>{"cudaSetDevice", "cudaMemcpyAsync2", "cudaStreamSynchronize"}));
    // More values than the memory holds.
    EXPECT_THROW(device.module->uploadMemory(memory, values.data(), 2001), NodraInternalLogicError);
    // A failing copy.
    device.fake.failCall("cudaMemcpyAsync1", 1);
    try {
        device.module->uploadMemory(memory, values.data(), values.size());
        ADD_FAILURE() << "the failing copy passed";
    } catch (const NodraDnnError& error) {
        EXPECT_STREQ(error.what(), "Cuda failure(fake runtime error 1)");
    }
}

TYPED_TEST(CudaMemoryTypes, AnNhwcDownloadWithoutItsShadowPermutesOnTheHost) {
    Device<TypeParam> device;
    const std::vector<float> values = ramp(60);
    const DnnMemoryRef memory = device.memory(record(1, 3, 4, 5));
    device.module->uploadMemory(memory, values.data(), values.size());
    device.held(memory)->convertLayout();
    // Set only after the conversion, which needs an allocation of its own. From here on the NCHW
    // shadow cannot be made, and the download has to reorder the values without it.
    device.fake.failCall("cudaMalloc", 2);
    EXPECT_EQ(device.download(memory), values);
    EXPECT_FALSE(device.held(memory)->shadow());
    // An NCHW memory needs no shadow to be read; its NHWC view still fails.
    device.fake.failCall("cudaMalloc", 0);
    device.held(memory)->convertLayout();
    device.fake.failCall("cudaMalloc", 2);
    EXPECT_EQ(device.held(memory)->layout(), kLayoutNchw);
    EXPECT_EQ(device.download(memory), values);
    EXPECT_THROW(device.held(memory)->getInLayout(kLayoutNhwc), NodraDnnError);
    // A failed request must leave no half-made shadow that a later call could take for a usable
    // one.
    EXPECT_FALSE(device.held(memory)->shadow());
}

TYPED_TEST(CudaMemoryTypes, SmallOwningMemoriesMoveToMappedHostMemory) {
    // The largest count of at most 4096 bytes, and one more.
    const uint32_t limit = 4096 / sizeof(TypeParam);
    Device<TypeParam> device(7, 5);
    for (const uint32_t count : {limit, limit + 1}) {
        SCOPED_TRACE(count);
        auto memory = std::make_shared<CudaMemory<TypeParam>>(device.fake);
        memory->setShape(1, 1, 1, count, 1);
        ASSERT_EQ(memory->allocate(), kCudaSuccess);
        const std::vector<float> values = ramp(count);
        const DnnMemoryRef ref = std::static_pointer_cast<DnnMemoryInterface>(memory);
        device.fake.clearCalls();
        device.module->uploadMemory(ref, values.data(), count);
        // The move happens during the upload; allocate() above has only given the memory device
        // storage.
        EXPECT_EQ(memory->hostMapped(), count == limit);
        EXPECT_EQ(device.fake.isHostMemory(memory->device()), count == limit);
        // A mapped memory is filled without a runtime copy, so no upload call may be recorded for
        // it. The larger one needs exactly one.
        EXPECT_EQ(device.fake.callNames("cudaMemcpyAsync1").size(), count == limit ? 0u : 1u);
        std::vector<float> back(count);
        device.module->downloadMemory(back.data(), ref, count);
        EXPECT_EQ(back, values);
    }
    // A window never moves.
    const DnnMemoryRef window = device.memory(record(1, 1, 1, 16));
    const std::vector<float> values = ramp(16);
    device.module->uploadMemory(window, values.data(), 16);
    EXPECT_FALSE(device.held(window)->hostMapped());
    try {
        device.held(window)->enableHostMapping();
        ADD_FAILURE() << "a window was mapped";
    } catch (const NodraInternalLogicError& error) {
        EXPECT_STREQ(error.what(), "Memory is created from buffer.");
    }
    // A failing mapped allocation leaves the memory in device memory.
    auto memory = std::make_shared<CudaMemory<TypeParam>>(device.fake);
    memory->setShape(1, 1, 1, 16, 1);
    ASSERT_EQ(memory->allocate(), kCudaSuccess);
    device.fake.failCall("cudaHostAlloc", 2);
    // The mapped block has to be obtained before the device storage is given up; in the other
    // order a failure would leave the memory with no storage at all.
    EXPECT_THROW(memory->enableHostMapping(), NodraDnnError);
    EXPECT_FALSE(memory->hostMapped());
    EXPECT_NE(memory->device(), nullptr);
}

TYPED_TEST(CudaMemoryTypes, IntegratedDevicesKeepSmallBuffersAsPlaceholders) {
    Device<TypeParam> device(8, 7, true);
    // At 4096 bytes the buffer is still a placeholder with nothing allocated, at 4097 it is real.
    // That is why one live allocation is expected after creating two buffers.
    const DnnBufferRef small = device.module->createBuffer(4096);
    const DnnBufferRef large = device.module->createBuffer(4097);
    EXPECT_EQ(device.fake.liveAllocations(), 1u);
    // A memory made from a placeholder gets storage of its own, hence the second live allocation
    // and inBuffer() being false.
    const auto owning = device.held(device.module->createMemory(small, record(1, 1, 1, 8), 0));
    EXPECT_FALSE(owning->inBuffer());
    EXPECT_EQ(device.fake.liveAllocations(), 2u);
    try {
        // There is no storage behind a placeholder for an offset to point into, so anything but 0
        // is refused, even though 1 + 8 elements would fit in 4096 bytes.
        device.module->createMemory(small, record(1, 1, 1, 8), 1);
        ADD_FAILURE() << "an offset in a placeholder";
    } catch (const NodraDnnError& error) {
        EXPECT_STREQ(error.what(), "not support buffer with offset");
    }
    const DnnMemoryRef window = device.module->createMemory(large, record(1, 1, 1, 8), 0);
    EXPECT_TRUE(device.held(window)->inBuffer());
    // No memory is shared on an integrated device.
    EXPECT_FALSE(device.module->canShareMemory(window));
    // The half module's download maps the NCHW view first.
    const std::vector<float> values = ramp(8);
    device.module->uploadMemory(std::static_pointer_cast<DnnMemoryInterface>(owning), values.data(),
                                8);
    std::vector<float> back(8);
    device.module->downloadMemory(back.data(), std::static_pointer_cast<DnnMemoryInterface>(owning),
                                  8);
    EXPECT_EQ(back, values);
    EXPECT_TRUE(owning->hostMapped());
}

TYPED_TEST(CudaMemoryTypes, TransfersSharingAndTheStartOfARun) {
    Device<TypeParam> device;
    const std::vector<float> values = ramp(24);
    const DnnMemoryRef source = device.memory(record(1, 2, 3, 4));
    const DnnMemoryRef part = device.memory(record(1, 1, 2, 4));
    const DnnMemoryRef copy = device.memory(record(1, 2, 3, 4));
    device.module->uploadMemory(source, values.data(), values.size());
    // The offset counts source elements and the length comes from the destination: 8 elements from
    // 8 on, so values 8 to 15. An offset of 17 would end at 25, past the 24 there are.
    device.module->transferMemory(part, source, 8);
    EXPECT_EQ(device.download(part), std::vector<float>(values.begin() + 8, values.begin() + 16));
    // Past the source's end.
    EXPECT_THROW(device.module->transferMemory(part, source, 17), NodraInternalLogicError);
    // Equal logical dims: the copy takes the source's layout as stored.
    device.held(source)->convertLayout();
    // The copy was NCHW before. Taking over the stored bytes also means taking over the layout;
    // otherwise the download below would read them in the wrong order.
    device.module->transferMemory(copy, source, 0);
    EXPECT_EQ(device.held(copy)->layout(), kLayoutNhwc);
    EXPECT_EQ(device.download(copy), values);
    // Other dims: the source's NCHW view.
    device.module->transferMemory(part, source, 8);
    EXPECT_EQ(device.held(part)->layout(), kLayoutNchw);
    EXPECT_EQ(device.download(part), std::vector<float>(values.begin() + 8, values.begin() + 16));

    EXPECT_FALSE(device.module->canShareMemory(source));  // NHWC
    EXPECT_TRUE(device.module->canShareMemoryRange(part));
    const DnnMemoryRef shared = device.memory(record(1, 2, 3, 4));
    const DnnMemoryRef fresh = device.memory(record(1, 2, 3, 4));
    const DnnMemoryRef written = device.memory(record(1, 2, 3, 4));
    device.module->shareMemory(shared, source);
    // Marks the memory written the way an operator's output is, in contrast to an upload, which
    // also makes it persistent. Starting a run keeps the persistent contents valid and drops the
    // others.
    device.held(written)->markWritten(false);
    device.module->beginCompute();
    // Uploads, transfers and shares survive; an operator's output and a memory never
    // written are invalid.
    EXPECT_TRUE(device.held(source)->valid());
    EXPECT_TRUE(device.held(part)->valid());
    EXPECT_TRUE(device.held(shared)->valid());
    EXPECT_FALSE(device.held(written)->valid());
    EXPECT_FALSE(device.held(fresh)->valid());
}

TYPED_TEST(CudaMemoryTypes, DestroyingTwiceAndOtherUsageErrors) {
    Device<TypeParam> device;
    const DnnBufferRef buffer = device.module->createBuffer(64);
    const DnnMemoryRef memory = device.module->createMemory(buffer, record(1, 1, 1, 4), 0);
    const int32_t masks[] = {1};
    // The handle is made while its memory is alive. Below, handle, memory and buffer are destroyed
    // in the reverse order of their creation.
    const DnnHandleRef handle = device.module->createTransposeHandle(memory, memory, masks, 1);
    EXPECT_EQ(device.module->queryMemoryHandle(buffer), 0);
    device.module->destroyHandle(handle);
    device.module->destroyMemory(memory);
    device.module->destroyBuffer(buffer);
    // The lambdas capture the references themselves, which remain usable as arguments after their
    // objects are gone. Each second destroy must therefore be noticed by the module and reported
    // with its own text.
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { device.module->destroyBuffer(buffer); }, "Buffer is already destroyed."},
        {[&] { device.module->destroyMemory(memory); }, "Memory is already destroyed."},
        {[&] { device.module->destroyHandle(handle); }, "Handle is already destroyed."},
        {[&] { device.module->createBufferWithShape(record(1, 1, 1, 4)); },
         "Unsupported buffer allocation."},
        {[&] { device.module->getBufferHandle(1); }, "Unexpected buffer type."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.text;
        } catch (const NodraInternalLogicError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    // Neither the destroyed objects nor the refused calls may leave an allocation behind.
    EXPECT_EQ(device.fake.liveAllocations(), 0u);
}

TYPED_TEST(CudaMemoryTypes, ReleaseFreesEveryBufferAndMemory) {
    Device<TypeParam> device;
    const DnnMemoryRef memory = device.memory(record(1, 2, 3, 4));
    const std::vector<float> values = ramp(24);
    device.module->uploadMemory(memory, values.data(), values.size());
    device.held(memory)->getInLayout(kLayoutNhwc);
    // One allocation is the buffer under the window, the other the shadow's storage. release() has
    // to free both, though the test destroys neither the memory nor the buffer.
    EXPECT_EQ(device.fake.liveAllocations(), 2u);
    device.module->release();
    EXPECT_TRUE(memory.expired());
    EXPECT_EQ(device.fake.liveAllocations(), 0u);
}

// A handle bound to three or four memories, as the operators' handles are.
class BoundHandle : public Handle {};

TYPED_TEST(CudaMemoryTypes, UpdateByMemoryIdentity) {
    Device<TypeParam> device;
    std::vector<DnnMemoryRef> m;
    // All five memories have the same shape and layout, so in the table below only their identity
    // can make an answer differ.
    for (int i = 0; i < 5; ++i) m.push_back(device.memory(record(1, 2, 3, 4)));
    // An empty reference stands for an optional memory that was not given. It counts as a position
    // of its own: a handle bound with it differs from one bound to three memories.
    const DnnMemoryRef none;
    BoundHandle three, four, optional;
    three.bind<TypeParam>({m[0], m[1], m[2]});
    four.bind<TypeParam>({m[0], m[1], m[2], m[3]});
    optional.bind<TypeParam>({m[0], m[1], m[2], none});
    const struct {
        const char* name;
        const BoundHandle& handle;
        std::vector<DnnMemoryRef> memories;
        bool expected;
    } cases[] = {
        {"three, same", three, {m[0], m[1], m[2]}, true},
        {"three, one replaced", three, {m[0], m[4], m[2]}, false},
        {"three, two swapped", three, {m[0], m[2], m[1]}, false},
        {"four, same", four, {m[0], m[1], m[2], m[3]}, true},
        {"four, last replaced", four, {m[0], m[1], m[2], m[4]}, false},
        {"four, last absent", four, {m[0], m[1], m[2], none}, false},
        {"absent fourth, absent", optional, {m[0], m[1], m[2], none}, true},
        {"absent fourth, live", optional, {m[0], m[1], m[2], m[3]}, false},
    };
    // The number of references picks the three- or four-memory call, and an empty fourth one still
    // counts, so the absent cases take the second branch.
    const auto answer = [](const BoundHandle& handle, const std::vector<DnnMemoryRef>& refs) {
        return refs.size() == 3 ? handle.isBoundTo<TypeParam>({refs[0], refs[1], refs[2]})
                                : handle.isBoundTo<TypeParam>({refs[0], refs[1], refs[2], refs[3]});
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.handle, c.memories), c.expected) << c.name;
    // An in-place reshape, and a layout change.
    device.module->reshapeMemory(m[1], record(1, 1, 6, 4), true);
    EXPECT_FALSE(answer(three, {m[0], m[1], m[2]}));
    device.module->reshapeMemory(m[1], record(1, 2, 3, 4), true);
    EXPECT_TRUE(answer(three, {m[0], m[1], m[2]}));
    device.held(m[1])->setLayout(kLayoutNhwc);
    EXPECT_FALSE(answer(three, {m[0], m[1], m[2]}));
    // An expired stored memory, passed again.
    device.module->destroyMemory(m[3]);
    EXPECT_FALSE(answer(four, {m[0], m[1], m[2], m[3]}));
    // Position 3 was bound to a memory that has since been destroyed, which is an error. In the
    // optional handle the same position was bound empty, and that gives a null pointer without
    // throwing.
    EXPECT_THROW(four.lockBound<TypeParam>(3), NodraDnnError);
    EXPECT_FALSE(optional.lockBound<TypeParam>(3));
}

TYPED_TEST(CudaMemoryTypes, AnExpiredHandleIsNeverUpdated) {
    Device<TypeParam> device;
    const DnnMemoryRef output = device.memory(record(1, 1, 2, 3));
    const DnnMemoryRef input = device.memory(record(1, 1, 3, 2));
    const int32_t masks[] = {1, 2};
    const DnnHandleRef handle = device.module->createTransposeHandle(output, input, masks, 2);
    EXPECT_TRUE(device.module->updateTransposeHandle(handle, output, input));
    // The same two memories in exchanged roles do not match, because each is compared with the one
    // bound at its own position.
    EXPECT_FALSE(device.module->updateTransposeHandle(handle, input, output));
    device.module->destroyHandle(handle);
    // The arguments are those accepted above, so only the destroyed handle can turn the answer to
    // false. It is an answer and not an exception, unlike destroying a handle twice.
    EXPECT_FALSE(device.module->updateTransposeHandle(handle, output, input));
}
#endif

}  // namespace
}  // namespace cuda_memory_test
