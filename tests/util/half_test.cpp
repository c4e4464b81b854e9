// nodra:isa-test
// nodra:any-level Half.TablePathMatchesReference
#include "util/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "util/cpu_info.h"

namespace half_test {

using namespace nodra::util;

namespace {

// Copies the representation, so comparisons built on it tell -0.0 from 0.0 and can match two NaNs,
// neither of which == on floats does.
uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float floatOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

bool hasF16C() { return CPUInfo::getInstance().F16C; }

// Sends one value through the array conversion with a count of 1, whatever the CPU supports.
uint16_t tableHalf(float f) {
    uint16_t h;
    convertFloatToHalfByTable(&h, &f, 1);
    return h;
}

// Calls the F16C routine directly, past the dispatcher, so callers have to check hasF16C() first.
uint16_t f16cHalf(float f) {
    uint16_t h;
    f16c::convertFloatToHalf(&h, &f, 1);
    return h;
}

// Plain double-precision references. Half to float: the value the bits denote.
uint32_t referenceFloatBits(uint16_t h) {
    // The half's sign is bit 15 and the float's is bit 31, hence the shift by 16.
    const uint32_t sign = (h & 0x8000u) << 16;
    const int e = (h >> 10) & 31;
    const int m = h & 0x3FF;
    // Exponent 31 holds infinity and the NaNs. A NaN comes out quiet with its payload moved up 13
    // bits, the difference between 23 and 10 mantissa bits: 0x7C01 gives 0x7FC02000.
    if (e == 31) return sign | (m == 0 ? 0x7F800000u : 0x7FC00000u | (uint32_t(m) << 13));
    // Exponent 0 has no implicit leading bit, so its values are multiples of 2^-24. Otherwise the
    // implicit bit is the 1024: 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1. Each result
    // is exact as a float, so the cast below does not round.
    const double a = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
    return sign | bitsOf(static_cast<float>(a));
}

// The F16C path is checked against NearestEven and the table path against TableRule.
enum class Rounding { NearestEven, TableRule };

// Float to half: NearestEven is IEEE conversion; TableRule rounds half-normal
// results to nearest with ties away from zero and truncates half subnormals.
uint16_t referenceHalf(float x, Rounding rounding) {
    const uint32_t bits = bitsOf(x);
    const uint16_t sign = (bits >> 16) & 0x8000;
    // The top ten mantissa bits survive and the quiet bit is forced on. Without that bit
    // 0x7F800001, whose payload is lost in the shift, would turn into infinity.
    if (std::isnan(x)) return sign | 0x7E00 | ((bits >> 13) & 0x3FF);
    const double a = std::fabs(static_cast<double>(x));
    if (std::isinf(a)) return sign | 0x7C00;
    // Below 2^-14, the smallest normal half, results count in steps of 2^-24. Rounding may reach
    // 1024, which needs no special case because 0x0400 is the smallest normal half: 2^-14 - 2^-25
    // scales to 1023.5, which becomes 1024 under NearestEven and 1023 under TableRule. Zero passes
    // through here too and keeps its sign.
    if (a < 0x1p-14) {
        const double q = a * 0x1p24;
        const double m = rounding == Rounding::NearestEven ? std::nearbyint(q) : std::floor(q);
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(m));
    }
    int e2;
    // frexp returns a fraction in [0.5, 1), so its exponent is one above the one wanted here.
    std::frexp(a, &e2);
    int e = e2 - 1;  // a in [2^e, 2^(e+1))
    // Scales a to [1024, 2048), where the integer part is the implicit bit plus the ten mantissa
    // bits. For 1 + 2^-11 this is 1024.5, which goes to 1024 (0x3C00) under NearestEven and to
    // 1025 (0x3C01) under TableRule.
    const double q = std::ldexp(a, 10 - e);
    double m = rounding == Rounding::NearestEven ? std::nearbyint(q) : std::round(q);
    // Rounding up to 2048 carries into the next power of two, so the mantissa restarts at 1024
    // with the exponent one higher.
    if (m == 2048) {
        m = 1024;
        ++e;
    }
    // This has to follow the carry. 65520 scales to 2047.5, rounds to 2048 and reaches exponent
    // 16, so it becomes infinity, while 65519.99 rounds to 2047 and stays at 0x7BFF.
    if (e > 15) return sign | 0x7C00;
    // Adds the exponent bias of 15 and drops the implicit 1024. For -2.5, e is 1 and m is 1280, so
    // the parts are 0x8000, 0x4000 and 0x0100, together 0xC100.
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | (static_cast<int>(m) - 1024));
}

// Each path has its own expected result, since the two round differently.
struct FloatToHalfCase {
    const char* name;
    uint32_t floatBits;
    uint16_t table;
    uint16_t f16c;
};

// The columns differ in three rows: 1.9 * 2^-24 and 2^-14 - 2^-25, which the table path truncates,
// and the tie at 1 + 2^-11, which it rounds away from zero. The tie at 1 + 3 * 2^-11 agrees
// because its even neighbour is also the upper one.
const FloatToHalfCase kFloatToHalfCases[] = {
    {"1.0", 0x3F800000, 0x3C00, 0x3C00},
    {"-2.5", 0xC0200000, 0xC100, 0xC100},
    {"65504", bitsOf(65504.0f), 0x7BFF, 0x7BFF},
    {"65519.99", bitsOf(65519.99f), 0x7BFF, 0x7BFF},
    {"65520", bitsOf(65520.0f), 0x7C00, 0x7C00},
    {"-65520", bitsOf(-65520.0f), 0xFC00, 0xFC00},
    {"1e9", bitsOf(1e9f), 0x7C00, 0x7C00},
    {"2^-24", bitsOf(0x1p-24f), 0x0001, 0x0001},
    {"1.9 * 2^-24", bitsOf(1.9f * 0x1p-24f), 0x0001, 0x0002},
    {"2^-25", bitsOf(0x1p-25f), 0x0000, 0x0000},
    {"2^-14 - 2^-25", bitsOf(0x1p-14f - 0x1p-25f), 0x03FF, 0x0400},
    {"float subnormal", 0x00000001, 0x0000, 0x0000},
    {"-0.0", 0x80000000, 0x8000, 0x8000},
    {"1 + 2^-11 (tie)", bitsOf(1.0f + 0x1p-11f), 0x3C01, 0x3C00},
    {"1 + 3 * 2^-11 (tie)", bitsOf(1.0f + 3 * 0x1p-11f), 0x3C02, 0x3C02},
    {"infinity", 0x7F800000, 0x7C00, 0x7C00},
    {"-infinity", 0xFF800000, 0xFC00, 0xFC00},
    // A NaN whose payload lies below the half's mantissa bits stays a NaN.
    {"NaN mantissa 0x000001", 0x7F800001, 0x7E00, 0x7E00},
    {"-NaN mantissa 0x000001", 0xFF800001, 0xFE00, 0xFE00},
    {"quiet NaN", 0x7FC00000, 0x7E00, 0x7E00},
    {"NaN payload kept", 0x7F802000, 0x7E01, 0x7E01},
};

TEST(Half, FloatToHalfGoldenOnTablePath) {
    for (const auto& c : kFloatToHalfCases) {
        EXPECT_EQ(tableHalf(floatOf(c.floatBits)), c.table) << c.name;
    }
}

TEST(Half, FloatToHalfGoldenOnF16CPath) {
    if (!hasF16C()) GTEST_SKIP() << "no F16C at this level";
    for (const auto& c : kFloatToHalfCases) {
        EXPECT_EQ(f16cHalf(floatOf(c.floatBits)), c.f16c) << c.name;
    }
}

// One expected value serves both paths, because every half is exactly representable as a float and
// widening never rounds.
TEST(Half, HalfToFloatGolden) {
    const struct {
        uint16_t half;
        uint32_t floatBits;
    } cases[] = {
        {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000}, {0x03FF, 0x387FC000},
        {0x0400, 0x38800000}, {0x3C00, 0x3F800000}, {0x7BFF, 0x477FE000}, {0x7C00, 0x7F800000},
        {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0x7C01, 0x7FC02000}, {0xFDFF, 0xFFFFE000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.half);
        float f;
        convertHalfToFloatByTable(&f, &c.half, 1);
        EXPECT_EQ(bitsOf(f), c.floatBits);
        EXPECT_EQ(bitsOf(halfToFloat(c.half)), c.floatBits);
        if (hasF16C()) {
            f16c::convertHalfToFloat(&f, &c.half, 1);
            EXPECT_EQ(bitsOf(f), c.floatBits);
        }
    }
}

// Every half value: the table path equals the reference and the F16C path, bit for
// bit (NaN payloads included).
TEST(Half, EveryHalfConvertsIdenticallyOnBothPaths) {
    std::vector<uint16_t> halves(65536);
    for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
    std::vector<float> table(65536), f16(65536);
    convertHalfToFloatByTable(table.data(), halves.data(), halves.size());
    if (hasF16C()) f16c::convertHalfToFloat(f16.data(), halves.data(), halves.size());
    // Reporting stops after ten mismatches, so a broken conversion does not print thousands of
    // failures.
    int mismatches = 0;
    for (uint32_t h = 0; h < 65536 && mismatches < 10; ++h) {
        const uint32_t expected = referenceFloatBits(static_cast<uint16_t>(h));
        bool ok = bitsOf(table[h]) == expected &&
                  bitsOf(halfToFloat(static_cast<uint16_t>(h))) == expected;
        // Without F16C the f16 array keeps its zeros and is left out of the verdict, though a
        // failure message still prints it.
        if (hasF16C()) ok = ok && bitsOf(f16[h]) == expected;
        if (!ok) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "half 0x" << h << ": expected 0x" << expected
                          << " table 0x" << bitsOf(table[h]) << " f16c 0x" << bitsOf(f16[h]);
        }
    }
}

// Floats at and around every rounding decision: each half value, the midpoint to the
// next one, and the floats just beside the midpoint; then random bit patterns.
std::vector<float> roundingProbeFloats() {
    std::vector<float> out;
    // Stops before 0x7C00, infinity. The negative halves come from pushing -f below.
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        const float v = floatOf(referenceFloatBits(static_cast<uint16_t>(h)));
        // The pattern after 0x7BFF is infinity, which has no midpoint. 65536 is where the next
        // step would land, so the midpoint with 65504 is 65520, the point where overflow begins.
        const float next = h == 0x7BFF ? 65536.0f : floatOf(referenceFloatBits(static_cast<uint16_t>(h + 1)));
        const float mid = static_cast<float>((static_cast<double>(v) + next) / 2);
        for (float f : {v, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
            out.push_back(f);
            out.push_back(-f);
        }
    }
    // The fixed seed gives the same bit patterns in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) out.push_back(floatOf(rng()));
    // Adds values that random patterns may miss: both infinities, NaNs with various payloads,
    // subnormal floats, and the smallest normal and largest finite float.
    for (uint32_t b : {0x7F800000u, 0xFF800000u, 0x7F800001u, 0x7FBFFFFFu, 0x7FFFFFFFu,
                       0xFFC00001u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x7F7FFFFFu}) {
        out.push_back(floatOf(b));
    }
    return out;
}

void expectMatchesReference(const std::vector<float>& in, const std::vector<uint16_t>& got,
                            Rounding rounding) {
    int mismatches = 0;
    for (size_t i = 0; i < in.size() && mismatches < 10; ++i) {
        const uint16_t expected = referenceHalf(in[i], rounding);
        if (got[i] != expected) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "float 0x" << bitsOf(in[i]) << ": expected 0x"
                          << expected << " got 0x" << got[i];
        }
    }
}

TEST(Half, TablePathMatchesReference) {
    const std::vector<float> in = roundingProbeFloats();
    std::vector<uint16_t> out(in.size());
    convertFloatToHalfByTable(out.data(), in.data(), in.size());
    expectMatchesReference(in, out, Rounding::TableRule);
}

TEST(Half, F16CPathMatchesReference) {
    if (!hasF16C()) GTEST_SKIP() << "no F16C at this level";
    const std::vector<float> in = roundingProbeFloats();
    std::vector<uint16_t> out(in.size());
    f16c::convertFloatToHalf(out.data(), in.data(), in.size());
    expectMatchesReference(in, out, Rounding::NearestEven);
}

// The dispatching conversions take F16C exactly when the record reports it, handle
// every tail length, and write nothing past count (exact-size heap arrays let
// AddressSanitizer see a stray access; the sentinel shows a stray write).
TEST(Half, DispatchAndTailLengths) {
    // Mirrors the choice of the dispatcher. The inputs below contain ties, so taking the wrong
    // path shows up as a wrong rounding.
    const Rounding expectedRounding = hasF16C() ? Rounding::NearestEven : Rounding::TableRule;
    // A 256-bit register holds eight floats, so these counts lie around one and two full
    // registers, plus no elements at all and a long run.
    for (size_t count : {0, 1, 7, 8, 9, 15, 16, 17, 1001}) {
        SCOPED_TRACE(count);
        std::vector<float> src(count);
        // The step is half the distance between neighbouring halves in [1, 2), so every odd i is a
        // tie. At i = 1 the two rules give 0x3C00 and 0x3C01.
        for (size_t i = 0; i < count; ++i) src[i] = 1.0f + static_cast<float>(i) * 0x1p-11f;
        std::vector<uint16_t> halves(count + 1, 0xBEEF);
        convertFloatToHalf(halves.data(), src.data(), count);
        EXPECT_EQ(halves[count], 0xBEEF);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(halves[i], referenceHalf(src[i], expectedRounding)) << i;
        }
        std::vector<float> back(count + 1, -7.0f);
        convertHalfToFloat(back.data(), halves.data(), count);
        EXPECT_EQ(back[count], -7.0f);
        // The reference starts from the halves and not from src, since the first conversion has
        // already rounded the ties.
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(bitsOf(back[i]), referenceFloatBits(halves[i]));
    }
}

}  // namespace
}  // namespace half_test
