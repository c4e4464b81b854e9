// The instruction-set cascade of a kernel family. This file runs once per level
// with NODRA_DISABLE_* set (and with further switch combinations registered in
// kernel_family.cmake); the expected variant is derived independently from the
// processor and the switches in the environment.
#include "core/simd/kernel_family.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kernel_family_test {

namespace simd = nodra::core::simd;
using simd::IsaLevel;
using nodra::util::CPUInfo;

namespace {

// A test family in the type-keyed shape: one final class per level.
class TestKernel {
public:
    virtual ~TestKernel() = default;
    virtual IsaLevel level() const = 0;
};

template <IsaLevel L>
class TestKernelAt final : public TestKernel {
public:
    IsaLevel level() const override { return L; }
};

using KernelPtr = std::shared_ptr<TestKernel>;

using Factory = KernelPtr (*)(int32_t datatype);

Factory factoryAt(IsaLevel level) {
    switch (level) {
        case IsaLevel::AVX512:
            return &simd::createFloatCore<TestKernel, TestKernelAt<IsaLevel::AVX512>>;
        case IsaLevel::AVX2:
            return &simd::createFloatCore<TestKernel, TestKernelAt<IsaLevel::AVX2>>;
        case IsaLevel::FMA:
            return &simd::createFloatCore<TestKernel, TestKernelAt<IsaLevel::FMA>>;
        case IsaLevel::SSE2:
            return &simd::createFloatCore<TestKernel, TestKernelAt<IsaLevel::SSE2>>;
        default:
            return &simd::createFloatCore<TestKernel, TestKernelAt<IsaLevel::NOSIMD>>;
    }
}

// A family's table with one row per level of the order.
simd::KernelTable<Factory> tableOf(std::initializer_list<IsaLevel> order) {
    simd::KernelTable<Factory> table;
    for (IsaLevel level : order) table.push_back({level, factoryAt(level)});
    return table;
}

KernelPtr createCore(IsaLevel level, int32_t datatype) { return factoryAt(level)(datatype); }

KernelPtr createBest(std::initializer_list<IsaLevel> order, int32_t datatype) {
    return simd::createFromTable(tableOf(order), datatype);
}

bool isSupported(std::initializer_list<IsaLevel> order, int32_t datatype) {
    return simd::anyAdmittedLevelAccepts(
        order, [datatype](IsaLevel level) { return createCore(level, datatype) != nullptr; });
}

// The orders of the frame: convolution-like (AVX-512 first), activation-like, and
// the transposed convolution's FMA-first order; each with an empty level inside.
constexpr std::initializer_list<IsaLevel> kWithAvx512 = {
    IsaLevel::AVX512, IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD};
constexpr std::initializer_list<IsaLevel> kActivationOrder = {
    IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD};
constexpr std::initializer_list<IsaLevel> kFmaOrder = {IsaLevel::FMA, IsaLevel::SSE2,
                                                       IsaLevel::NOSIMD};

bool switchedOff(const char* feature) {
    const std::string name = std::string("NODRA_DISABLE_") + feature;
    const char* value = std::getenv(name.c_str());
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// What the processor offers (the compiler runtime checks the OS register state)
// weakened by the switches of this process's environment.
struct ExpectedLevels {
    bool avx512;
    bool avx2;
    bool sse2;
};

ExpectedLevels expectedLevels() {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("avx") && !switchedOff("AVX2") &&
                      !switchedOff("FMA") && !switchedOff("AVX");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512bw") && !switchedOff("AVX512");
    const bool sse2 = __builtin_cpu_supports("sse2") && !switchedOff("SSE2");
    return {avx512, avx2, sse2};
}

TEST(KernelFamily, CascadeBuildsTheBestAdmittedLevel) {
    const ExpectedLevels e = expectedLevels();
    const IsaLevel lower = e.sse2 ? IsaLevel::SSE2 : IsaLevel::NOSIMD;
    struct Case {
        const char* name;
        std::initializer_list<IsaLevel> order;
        IsaLevel expected;
    };
    const Case cases[] = {
        {"avx512 first", kWithAvx512,
         e.avx512 ? IsaLevel::AVX512 : (e.avx2 ? IsaLevel::AVX2 : lower)},
        {"activation", kActivationOrder, e.avx2 ? IsaLevel::AVX2 : lower},
        {"fma first", kFmaOrder, e.avx2 ? IsaLevel::FMA : lower},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelPtr kernel = createBest(c.order, 1);
        ASSERT_NE(kernel, nullptr);
        EXPECT_STREQ(simd::isaLevelName(kernel->level()), simd::isaLevelName(c.expected));
        EXPECT_TRUE(isSupported(c.order, 1));
    }
}

TEST(KernelFamily, OnlyFloat32HasKernels) {
    for (int32_t type : {0, 6, 7, 10, 2, 11, -1}) {
        SCOPED_TRACE(type);
        for (auto order : {kWithAvx512, kActivationOrder, kFmaOrder}) {
            EXPECT_EQ(createBest(order, type), nullptr);
            EXPECT_FALSE(isSupported(order, type));
        }
    }
}

TEST(KernelFamily, EmptyLevelPassesTheCascadeOn) {
    // A family whose top levels have no kernel for the type falls to the next level.
    const ExpectedLevels e = expectedLevels();
    simd::KernelTable<Factory> table = tableOf(kWithAvx512);
    for (auto& row : table) {
        if (row.level == IsaLevel::AVX512 || row.level == IsaLevel::AVX2) {
            row.create = [](int32_t) -> KernelPtr { return nullptr; };
        }
    }
    KernelPtr kernel = simd::createFromTable(table, 1);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->level(), e.sse2 ? IsaLevel::SSE2 : IsaLevel::NOSIMD);
}

// A record with chosen flags, to check the admission rule on combinations this
// processor may not have.
class FakeInfo : public CPUInfo {
public:
    FakeInfo() : CPUInfo(CpuidWords{}) {}
};

TEST(KernelFamily, LevelNeedsEveryInstructionItUses) {
    struct Case {
        const char* flags;
        bool avx512, avx2, sse2;
    };
    // Flags: S SSE2, A AVX, 2 AVX2, F FMA, 5 AVX512(F), V VL, D DQ, B BW.
    const Case cases[] = {
        {"", false, false, false},
        {"S", false, false, true},
        {"SA2", false, false, true},        // no FMA: the 256-bit level is off
        {"SA2F", false, true, true},
        {"S2F", false, false, true},        // no AVX state
        {"SA2F5", false, true, true},       // F alone is not enough
        {"SA2F5VD", false, true, true},     // BW missing
        {"SA2F5VDB", true, true, true},
        {"SA25VDB", false, false, true},    // FMA switched off turns both wide levels off
        {"A2F5VDB", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        FakeInfo info;
        const std::string f = c.flags;
        auto has = [&f](char ch) { return f.find(ch) != std::string::npos; };
        info.SSE2 = has('S');
        info.AVX = has('A');
        info.AVX2 = has('2');
        info.FMA = has('F');
        info.AVX512 = has('5');
        info.AVX512VL = has('V');
        info.AVX512DQ = has('D');
        info.AVX512BW = has('B');
        EXPECT_EQ(simd::isLevelAdmitted(IsaLevel::AVX512, info), c.avx512);
        EXPECT_EQ(simd::isLevelAdmitted(IsaLevel::AVX2, info), c.avx2);
        EXPECT_EQ(simd::isLevelAdmitted(IsaLevel::FMA, info), c.avx2);
        EXPECT_EQ(simd::isLevelAdmitted(IsaLevel::SSE2, info), c.sse2);
        EXPECT_TRUE(simd::isLevelAdmitted(IsaLevel::NOSIMD, info));
    }
}

}  // namespace
}  // namespace kernel_family_test
