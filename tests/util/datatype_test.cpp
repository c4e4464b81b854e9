// nodra:isa-test
#include "util/datatype.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace datatype_test {

using namespace nodra::util;
using nodra::NodraInstance;

namespace {

TEST(Datatype, ByteSizes) {
    const uint32_t expected[] = {0, 4, 1, 1, 2, 2, 4, 8, 0, 1, 2, 8, 4, 8, 0, 0, 2, 0};
    for (int32_t code = 0; code < 18; ++code) EXPECT_EQ(datatypeByteSize(code), expected[code]) << code;
    EXPECT_EQ(datatypeByteSize(-1), 0u);
    EXPECT_EQ(datatypeByteSize(1000), 0u);
}

TEST(Datatype, Names) {
    const char* expected[] = {"undefined", "float32", "uint8",  "int8",   "uint16",     "int16",
                              "int32",     "int64",   "unknown(8)", "bool", "float16",    "float64",
                              "uint32",    "uint64",  "unknown(14)", "unknown(15)", "bfloat16",
                              "unknown(17)"};
    for (int32_t code = 0; code < 18; ++code) EXPECT_EQ(datatypeName(code), expected[code]);
    EXPECT_EQ(datatypeName(-3), "unknown(-3)");
}

TEST(Datatype, UnsupportedPairsThrowAndWriteNothing) {
    const struct {
        int32_t src;
        int32_t dst;
        const char* message;
    } cases[] = {
        {1, 6, "cannot convert datatype: dstint32"},
        {10, 7, "cannot convert datatype: dstint64"},
        {1, 14, "cannot convert datatype: dstunknown(14)"},
        {7, 1, "cannot convert datatype: srcint64"},
        {7, 6, "cannot convert datatype: srcint64"},
        {8, 10, "cannot convert datatype: srcunknown(8)"},
        {16, 1, "cannot convert datatype: srcbfloat16"},
        {0, 0, "cannot convert datatype: srcundefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<unsigned char> src(64, 0x11), dst(64, 0xEE);
        try {
            convertDataType(dst.data(), dst.size(), c.dst, src.data(), src.size(), c.src, {});
            ADD_FAILURE() << "no exception";
        } catch (const exceptions::NodraUnimplemented& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.status(), -15);
        }
        EXPECT_EQ(dst, std::vector<unsigned char>(64, 0xEE));
    }
}

TEST(Datatype, CopiesTheSmallerCountAndLeavesTheRest) {
    const std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> dst(8, -1.0f);
    // Half the destination: four elements. A ragged byte count rounds down.
    convertDataType(dst.data(), 4 * sizeof(float) + 3, 1, src.data(), src.size() * 4, 1, {});
    EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, 4, -1, -1, -1, -1}));

    std::vector<uint16_t> halves = {0x3C00, 0x4000, 0x4200};
    std::vector<uint16_t> hdst(4, 0xFFFF);
    convertDataType(hdst.data(), hdst.size() * 2, 10, halves.data(), halves.size() * 2, 10, {});
    EXPECT_EQ(hdst, (std::vector<uint16_t>{0x3C00, 0x4000, 0x4200, 0xFFFF}));

    // A short source limits the float-to-half conversion too.
    std::vector<uint16_t> converted(8, 0xFFFF);
    convertDataType(converted.data(), 16, 10, src.data(), 2 * sizeof(float), 1, {});
    EXPECT_EQ(converted, (std::vector<uint16_t>{0x3C00, 0x4000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                                0xFFFF, 0xFFFF}));
}

std::vector<float> randomFloats(size_t n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    for (size_t i = 0; i < n; i += 97) v[i] *= 1e-9f;  // some subnormal halves
    return v;
}

// 200000 elements form four grains of 65536 (the last one short): on a pool of four
// threads the result equals the whole-array conversion on one thread, in both
// directions; an expired instance converts on the caller.
TEST(Datatype, ConversionOnFourThreadsEqualsSerial) {
    constexpr size_t n = 200000;
    const std::vector<float> src = randomFloats(n);
    std::vector<uint16_t> serialHalves(n);
    convertFloatToHalf(serialHalves.data(), src.data(), n);
    std::vector<float> serialFloats(n);
    convertHalfToFloat(serialFloats.data(), serialHalves.data(), n);

    auto four = std::make_shared<NodraInstance>(4);
    auto one = std::make_shared<NodraInstance>(1);
    std::weak_ptr<NodraInstance> expired = std::make_shared<NodraInstance>(2);
    ASSERT_TRUE(expired.expired());
    const struct {
        const char* name;
        std::weak_ptr<NodraInstance> instance;
    } cases[] = {{"4 threads", four}, {"1 thread", one}, {"expired", expired}, {"none", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> halves(n + 1, 0xBEEF);
        convertDataType(halves.data(), n * 2, 10, src.data(), n * 4, 1, nodra::lockThreadPool(c.instance));
        EXPECT_EQ(halves[n], 0xBEEF);
        halves.pop_back();
        EXPECT_TRUE(halves == serialHalves);

        std::vector<float> floats(n + 1, 123.0f);
        convertDataType(floats.data(), n * 4, 1, halves.data(), n * 2, 10,
                        nodra::lockThreadPool(c.instance));
        EXPECT_EQ(floats[n], 123.0f);
        floats.pop_back();
        EXPECT_EQ(std::memcmp(floats.data(), serialFloats.data(), n * 4), 0);
    }
}

TEST(Datatype, ComputeTypeIsFloat32OnX86) {
    for (int32_t type : {0, 1, 7, 10, 16}) {
        EXPECT_EQ(selectComputeDataType(type), 1) << type;
        EXPECT_EQ(isComputeDataType(type), type == 1) << type;
    }
}

}  // namespace
}  // namespace datatype_test
