// The CUDA module on the fake device: its library handles (made and destroyed in
// order, none left behind on any failure), its constant answers, the device flags
// of integrated devices, and modules of two devices used from one thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/runtime/module.h"
#include "support/fake_cuda_device.h"
#include "util/exceptions.h"
#endif

namespace cuda_module_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaDevice;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraInternalLogicError;

// The tests compare recorded calls with this list element by element, so its order is part of the
// check: cuDNN first, then cuBLAS, then cuBLASLt.
const std::vector<std::string> kCreations = {"cudnnCreate", "cublasCreate", "cublasLtCreate"};
// Handles are destroyed in the order they were made, not in reverse; a full life of one module is
// the list above followed by this one.
const std::vector<std::string> kDestructions = {"cudnnDestroy", "cublasDestroy", "cublasLtDestroy"};

std::shared_ptr<_DnnAcceleratorSpec> record(uint32_t flags) {
    return std::make_shared<_DnnAcceleratorSpec>(_DnnAcceleratorSpec{"key", flags, 0});
}

// The weak pointer is empty, so the module is built without an owning resource. The half flag
// follows the element size: 2 bytes set kDnnSpecFlagFp16, 4 bytes set no flag. Callers cast the
// returned base back to CudaModule<T>, which is valid only with the same T they passed here.
template <typename T>
std::unique_ptr<CudaModuleBase> makeModule(FakeCudaDevice& fake, int16_t device) {
    return std::make_unique<CudaModule<T>>(fake, std::weak_ptr<CudaResource>(),
                                           record(sizeof(T) == 2 ? kDnnSpecFlagFp16 : 0), device);
}

// The names of the library-handle calls (cudnn..., cublas...).
std::vector<std::string> libraryCalls(const FakeCudaDevice& fake) {
    std::vector<std::string> all;
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    // "cublas" also takes the cublasLt calls, while cudaSetDevice and the other cuda calls stay
    // out.
    for (const auto& call : fake.calls())
        if (call.name.rfind("cudnn", 0) == 0 || call.name.rfind("cublas", 0) == 0)
            all.push_back(call.name);
    return all;
}

template <typename T>
class CudaModuleTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaModuleTypes, ElementTypes);

TYPED_TEST(CudaModuleTypes, MadeAndReleasedTwiceOnEachCapability) {
    for (const auto& capability : {std::pair<int, int>{7, 5}, {8, 6}}) {
        // The trace prints the capability as one number, 75 or 86.
        SCOPED_TRACE(capability.first * 10 + capability.second);
        FakeCudaDevice fake;
        fake.addDevice(FakeCudaDevice::device("GPU", capability.first, capability.second));
        for (int round = 0; round < 2; ++round) {
            // Without clearing, the second round would also see the six calls of the first. The
            // second round shows that a released module leaves the device ready for a new one.
            fake.clearCalls();
            auto module = makeModule<TypeParam>(fake, 0);
            auto& typed = static_cast<CudaModule<TypeParam>&>(*module);
            EXPECT_EQ(libraryCalls(fake), kCreations);
            EXPECT_EQ(fake.liveObjects(), 3u);
            EXPECT_EQ(typed.warpSize(), 32);
            // Both capabilities tried here are 7 or higher, so the answer depends on the element
            // type alone.
            EXPECT_EQ(typed.halfTensorCores(), sizeof(TypeParam) == 2);
            EXPECT_TRUE(typed.smallMemoryMapping());
            // 134217728 is 2^27 bytes, which is 128 MiB.
            EXPECT_EQ(typed.workspaceBytes(), 134217728u);
            typed.release();
            std::vector<std::string> expected = kCreations;
            expected.insert(expected.end(), kDestructions.begin(), kDestructions.end());
            EXPECT_EQ(libraryCalls(fake), expected);
            typed.release();  // nothing left to do
            // The destructor runs after two explicit releases and must add no call: the list stays
            // at three creations and three destructions, so no handle is destroyed twice.
            module.reset();
            EXPECT_EQ(libraryCalls(fake), expected);
            EXPECT_EQ(fake.liveObjects(), 0u);
            EXPECT_EQ(fake.liveAllocations(), 0u);
        }
    }
}

TYPED_TEST(CudaModuleTypes, ConstantAnswers) {
    FakeCudaDevice fake;
    fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
    auto module = makeModule<TypeParam>(fake, 0);
    EXPECT_EQ(module->queryStatus(), 1);
    EXPECT_EQ(module->getBufferHandle(0), 0);
    EXPECT_EQ(module->getMemoryHandle(0), 0);
    for (const int type : {1, -1, 2}) {
        EXPECT_THROW(module->getBufferHandle(type), NodraInternalLogicError);
        EXPECT_THROW(module->getMemoryHandle(type), NodraInternalLogicError);
    }
    // The loop above has already required type 1 to throw; this second call only reads the text
    // and the status out of the exception.
    try {
        module->getBufferHandle(1);
    } catch (const NodraInternalLogicError& error) {
        EXPECT_STREQ(error.what(), "Unexpected buffer type.");
        EXPECT_EQ(error.status(), -128);
    }
    EXPECT_FALSE(module->queryOption());
    EXPECT_TRUE(module->queryCapability());
    EXPECT_EQ(module->reservedQuery(), 8u);
    EXPECT_TRUE(module->canAllocateMemory(DimXYZW{1, 1, 1, 1, 1, 1}, 0));
    module->setProfileMode(true);
    module->setMemoryMode(true);
    EXPECT_TRUE(static_cast<CudaModule<TypeParam>&>(*module).profileMode());
    module->beginCompute();
    module->endCompute();
}

// Each case lets one call of the constructor fail. Handles made before that point must be given
// back on the way out: when cublasLtCreate fails, the cuDNN and cuBLAS handles already exist, and
// the live count must still end at 0.
TYPED_TEST(CudaModuleTypes, EachCreationFailureThrowsItsLibraryTextAndLeaksNothing) {
    const struct {
        const char* call;
        int status;
        const char* message;
    } cases[] = {
        {"cudaSetDevice", 101, "Cuda failure(fake runtime error 101)"},
        {"cudnnCreate", 4000, "cuDNN failure(fake cuDNN error 4000)"},
        {"cublasCreate", 3, "cuBLAS failure(CUBLAS_STATUS_ALLOC_FAILED)"},
        {"cublasLtCreate", 1, "cuBLAS failure(CUBLAS_STATUS_NOT_INITIALIZED)"},
        {"cublasLtCreate", 16, "cuBLAS failure(unknown error (cublasGetErrorString))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        FakeCudaDevice fake;
        fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
        fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
        fake.failCall(c.call, c.status);
        try {
            // The module goes on device 1 while device 0 is current, so the last check below tells
            // whether the caller's device comes back after a failure too.
            makeModule<TypeParam>(fake, 1);
            ADD_FAILURE() << "no failure";
        } catch (const NodraDnnError& error) {
            EXPECT_STREQ(error.what(), c.message);
            // The exception carries the same status for every library; the library's own error
            // shows up only in the text.
            EXPECT_EQ(error.status(), -14);
        }
        EXPECT_EQ(fake.liveObjects(), 0u);
        EXPECT_EQ(fake.currentDevice(), 0);
    }
}

TYPED_TEST(CudaModuleTypes, FailingDestroysDoNotThrowAndTheRestIsDestroyed) {
    for (const std::string& failing : kDestructions) {
        SCOPED_TRACE(failing);
        FakeCudaDevice fake;
        fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
        auto module = makeModule<TypeParam>(fake, 0);
        // The failure is armed after construction, so only the destruction meets it.
        fake.failCall(failing, 7);
        EXPECT_NO_THROW(module.reset());
        // One call of each kind means that a failed destroy is neither repeated nor allowed to
        // stop the ones after it.
        for (const std::string& destroy : kDestructions)
            EXPECT_EQ(fake.callNames(destroy).size(), 1u) << destroy;
        EXPECT_EQ(fake.liveObjects(), 0u);
    }
}

TEST(CudaModule, IntegratedDeviceGetsHostMappingOnce) {
    FakeCudaDevice fake;
    DeviceProperties device = FakeCudaDevice::device("Integrated GPU", 8, 7);
    device.integrated = true;
    fake.addDevice(device);
    auto first = makeModule<float>(fake, 0);
    EXPECT_TRUE(static_cast<CudaModule<float>&>(*first).integrated());
    EXPECT_EQ(fake.callNames("cudaSetDeviceFlags").size(), 1u);
    EXPECT_EQ(fake.deviceFlags(0), kCudaDeviceMapHost);
    // The second module has the other element type and is made while the first is alive. The count
    // staying at 1 shows that the flags are set once for the device, not once per module.
    auto second = makeModule<CudaHalf>(fake, 0);
    EXPECT_EQ(fake.callNames("cudaSetDeviceFlags").size(), 1u);
}

TEST(CudaModule, HalfTensorCoresNeedTheHalfModuleOnSevenAndUp) {
    FakeCudaDevice fake;
    fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
    auto single = makeModule<float>(fake, 0);
    // Both modules share one 8.6 device, so the difference in the answers comes from the element
    // type.
    auto half = makeModule<CudaHalf>(fake, 0);
    EXPECT_FALSE(static_cast<CudaModule<float>&>(*single).halfTensorCores());
    EXPECT_TRUE(static_cast<CudaModule<CudaHalf>&>(*half).halfTensorCores());
}

// Each module makes its own device current for its work and gives the caller's back.
TEST(CudaModule, ModulesOfTwoDevicesOnOneThreadStayOnTheirOwn) {
    FakeCudaDevice fake;
    fake.addDevice(FakeCudaDevice::device("GPU0", 8, 6));
    fake.addDevice(FakeCudaDevice::device("GPU1", 7, 5));
    auto onZero = makeModule<float>(fake, 0);
    auto onOne = makeModule<CudaHalf>(fake, 1);
    EXPECT_EQ(fake.currentDevice(), 0);
    // The device made current here is not the one the module lives on. The destructor has to
    // switch to device 0 for its destroys and then go back to 1.
    ASSERT_EQ(fake.setDevice(1), 0);
    onZero.reset();
    EXPECT_EQ(fake.currentDevice(), 1);
    ASSERT_EQ(fake.setDevice(0), 0);
    onOne.reset();
    EXPECT_EQ(fake.currentDevice(), 0);
    std::vector<FakeCudaDevice::Call> library;
    // "cu" without "cuda" leaves the cuDNN, cuBLAS and cuBLASLt calls. The whole record is kept,
    // not just the name, because the device of each call is checked below.
    for (const auto& call : fake.calls())
        if (call.name.rfind("cu", 0) == 0 && call.name.rfind("cuda", 0) != 0)
            library.push_back(call);
    // Two modules with three creations and three destructions each give 12 calls. The loop below
    // indexes by position, so a wrong count has to end the test here.
    ASSERT_EQ(library.size(), 12u);
    for (size_t i = 0; i < library.size(); ++i) {
        // The calls come in blocks of three: 0 to 2 create on device 0, 3 to 5 create on device 1,
        // 6 to 8 destroy on device 0 and 9 to 11 destroy on device 1.
        const int expected = (i < 3 || (i >= 6 && i < 9)) ? 0 : 1;
        EXPECT_EQ(library[i].device, expected) << library[i].name << " (call " << i << ")";
    }
}
#else
TEST(CudaModule, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_module_test
