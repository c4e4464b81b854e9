// Two-operand element-wise kernels: every variant the processor admits (this
// test runs once per instruction-set level) against a plain loop, the tails, the
// min/max rules for NaN and signed zeros, and creation.
#include "core/simd/eltwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "support/guarded_floats.h"
#include "support/kernel_table.h"

namespace eltwise_test {

namespace simd = nodra::core::simd;
using nodra::test::GuardedFloats;
using simd::EltwiseKind;
using simd::IsaLevel;

namespace {

// A row's kernel of one operation, called in the loop forms (the repeated operand
// by value).
struct Loops {
    // Shared ownership, so copies of this struct, such as the one passed to run, call the same
    // kernel.
    std::shared_ptr<simd::Eltwise> kernel;
    void apply(float* out, const float* a, const float* b, int32_t n) const {
        kernel->apply(out, a, b, n);
    }
    // The kernel takes the repeated operand by address. The address of the parameter s is enough,
    // as it lives until the call returns.
    void applyScalarFirst(float* out, float s, const float* b, int32_t n) const {
        kernel->applyScalarFirst(out, &s, b, n);
    }
    void applyScalarSecond(float* out, const float* a, float s, int32_t n) const {
        kernel->applyScalarSecond(out, a, &s, n);
    }
    // Selects the planes form by the side the factor stands on. The two kernel functions take
    // their operands in the order of the operation, so factors and map change places between the
    // calls.
    void applyPlanes(bool factorFirst, float* out, const float* map, const float* factors,
                     int32_t planes, int32_t n, bool requestWrites = false) const {
        if (factorFirst) {
            kernel->applyPlanesScalarFirst(out, factors, map, planes, n, requestWrites);
        } else {
            kernel->applyPlanesScalarSecond(out, map, factors, planes, n, requestWrites);
        }
    }
};

// One row of the family table.
struct Variant {
    std::string name;
    IsaLevel level;
    simd::EltwiseFactory create;
    bool packedMinMax;  // min/max return the second operand on NaN and ties
    // Creates a new kernel for the operation with datatype 1, the code the creation tests use for
    // float32. The check is an EXPECT because the ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    Loops loops(EltwiseKind kind) const {
        Loops l{create(kind, 1)};
        EXPECT_NE(l.kernel, nullptr) << name;
        return l;
    }
};

// The rows this run checks; the vector rows share the packed min/max rule.
std::vector<Variant> admittedVariants() {
    std::vector<Variant> out;
    for (const auto& row : simd::eltwiseKernelTable()) {
        if (!nodra::test::levelRunsHere(row.level)) continue;
        // The portable row is the only one with the plain min/max rule, so the flag follows from
        // the level.
        out.push_back({simd::isaLevelName(row.level), row.level, row.create,
                       row.level != IsaLevel::NOSIMD});
    }
    return out;
}

// The variant create() should pick: the first admitted row.
Variant bestVariant() {
    const IsaLevel level = nodra::test::firstAdmittedLevel(simd::eltwiseKernelTable());
    // Searches the same table the level was taken from, so the row's factory belongs to that
    // level.
    const auto* row = simd::findKernelLevel(simd::eltwiseKernelTable(), level);
    return {simd::isaLevelName(level), level, row->create, level != IsaLevel::NOSIMD};
}

// The tests compare bits rather than floats, because == takes -0 and +0 as equal and a NaN as
// unequal to itself.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The plain scalar operation, with x on the left. Comparing its result bit for bit works because
// each of these operations is a single IEEE operation or a selection, which vector lanes give
// identically.
float reference(EltwiseKind kind, float x, float y) {
    switch (kind) {
        case EltwiseKind::Add: return x + y;
        case EltwiseKind::Sub: return x - y;
        case EltwiseKind::Div: return x / y;
        case EltwiseKind::Mul: return x * y;
        // For operands that are neither NaN nor equal (random data).
        case EltwiseKind::Min: return x < y ? x : y;
        case EltwiseKind::Max: return x > y ? x : y;
    }
    // Reached only with a value outside the enumerators.
    return 0.0f;
}

// Which operand is an array and which is one value used for all elements.
enum class Form { Arrays, ScalarFirst, ScalarSecond };
const Form kForms[] = {Form::Arrays, Form::ScalarFirst, Form::ScalarSecond};

const char* formName(Form f) {
    return f == Form::Arrays ? "arrays" : f == Form::ScalarFirst ? "scalar first" : "scalar second";
}

// Takes the operands of all three forms, so the callers can loop over the forms with one call.
// ScalarFirst does not use a, ScalarSecond does not use b, and Arrays does not use s.
void run(const Loops loops, Form form, float* out, const float* a, const float* b,
         float s, int32_t n) {
    switch (form) {
        case Form::Arrays: loops.apply(out, a, b, n); break;
        case Form::ScalarFirst: loops.applyScalarFirst(out, s, b, n); break;
        case Form::ScalarSecond: loops.applyScalarSecond(out, a, s, n); break;
    }
}

const EltwiseKind kAllKinds[] = {EltwiseKind::Add, EltwiseKind::Sub, EltwiseKind::Div,
                                 EltwiseKind::Mul, EltwiseKind::Min, EltwiseKind::Max};
// Indexed by the enumerator's numeric value, so the strings have to stay in the order of
// EltwiseKind.
const char* kindName(EltwiseKind k) {
    static const char* names[] = {"add", "sub", "div", "mul", "min", "max"};
    return names[static_cast<int>(k)];
}

// Each combination of variant, operation, count and form runs up to four times: into a separate
// output with canaries, into guarded storage, and in place over each operand that is an array in
// that form.
TEST(EltwiseKernels, MatchPlainLoopAndStayInsideTheCount) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    // Exactly representable as a float, so the canaries can be compared with == afterwards.
    const float canary = -12345.5f;
    for (const Variant& v : admittedVariants()) {
        for (EltwiseKind kind : kAllKinds) {
            const Loops loops = v.loops(kind);
            // The counts lie on and beside multiples of 4, 8, 16 and 32, so loops end with and
            // without a tail: 17 is two blocks of 8 and one element, 7 has no whole block of 8.
            // Zero must touch nothing.
            for (int32_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1000}) {
                for (Form form : kForms) {
                    SCOPED_TRACE(testing::Message() << v.name << " " << kindName(kind) << " n=" << n
                                                    << " " << formName(form));
                    const auto count = static_cast<size_t>(n);
                    // The inputs are guarded as well and exactly n long, so a kernel that loads a
                    // whole block for the tail faults.
                    GuardedFloats a(count), b(count);
                    for (size_t i = 0; i < count; ++i) {
                        a[i] = dist(rng);
                        b[i] = dist(rng);
                    }
                    const float s = dist(rng);
                    std::vector<float> expected(count);
                    for (size_t i = 0; i < count; ++i) {
                        // The repeated value takes the place of the array on its side, and the
                        // other side still runs through its array.
                        const float x = form == Form::ScalarFirst ? s : a[i];
                        const float y = form == Form::ScalarSecond ? s : b[i];
                        expected[i] = reference(kind, x, y);
                    }
                    // A failed ASSERT leaves only this lambda, so the runs that follow still take
                    // place and report on their own.
                    auto check = [&](const float* got, const char* what) {
                        for (size_t i = 0; i < count; ++i) {
                            ASSERT_EQ(bits(got[i]), bits(expected[i])) << what << " at " << i;
                        }
                    };

                    // Separate output with canaries behind it.
                    std::vector<float> out(count + 9, canary);
                    // Nine canaries are more than a whole store of 8 floats, so a tail written as
                    // a full block is seen.
                    run(loops, form, out.data(), a.data(), b.data(), s, n);
                    check(out.data(), "separate");
                    for (size_t i = count; i < out.size(); ++i) {
                        ASSERT_EQ(out[i], canary) << "written past n at " << i;
                    }
                    // Output ending at a protected page: a store past n faults.
                    GuardedFloats guarded(count);
                    run(loops, form, guarded.data(), a.data(), b.data(), s, n);
                    check(guarded.data(), "guarded");

                    // In place over the first and over the second operand.
                    if (form != Form::ScalarFirst) {
                        // A fresh copy serves as both operand and output, leaving a intact for the
                        // next run over b. The kernel must load a block before it stores it, or
                        // later elements would be computed from results. The form with the scalar
                        // first has no array a to overwrite.
                        GuardedFloats x(count);
                        // With a count of 0 the data pointers may be null, which memcpy does not
                        // allow even for zero bytes.
                        if (count) std::memcpy(x.data(), a.data(), count * sizeof(float));
                        run(loops, form, x.data(), x.data(), b.data(), s, n);
                        check(x.data(), "out = a");
                    }
                    // The same for b, which is an array in every form but the one with the scalar
                    // second.
                    if (form != Form::ScalarSecond) {
                        GuardedFloats y(count);
                        if (count) std::memcpy(y.data(), b.data(), count * sizeof(float));
                        run(loops, form, y.data(), a.data(), y.data(), s, n);
                        check(y.data(), "out = b");
                    }
                }
            }
        }
    }
}

// Planes shorter than a block, of one block, and of blocks and a tail (so that
// blocks cross from one plane into the next), in a row of 1 to 5 planes: each
// element combined with its own plane's factor on the side the form names,
// nothing written past the last plane, and in place over the map; with and without
// the write requests (14x14 planes: requests up to the last lines).
TEST(EltwiseKernels, PlanesFormsTakeEachPlanesFactor) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    for (const Variant& v : admittedVariants()) {
        for (EltwiseKind kind : kAllKinds) {
            const Loops loops = v.loops(kind);
            // Counts that are no multiple of the block length make blocks span planes. With n = 7,
            // a block of 8 floats holds the seven elements of plane 0 and the first of plane 1,
            // and so needs two factors at once.
            for (int32_t n : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 49, 196}) {
                for (int32_t planes : {1, 2, 3, 5}) {
                    // The four pairs are every combination of factor side and write requests. The
                    // requests may change neither the values nor the range written, so the same
                    // expectations serve for both settings.
                    for (const auto& [factorFirst, requestWrites] :
                         {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                          std::pair{true, true}}) {
                        SCOPED_TRACE(testing::Message()
                                     << v.name << " " << kindName(kind) << " n=" << n << " planes="
                                     << planes << (factorFirst ? " factor first" : " factor second")
                                     << (requestWrites ? " requesting writes" : ""));
                        // The planes lie one after another without gaps, so the map is one array
                        // of n * planes floats.
                        const auto count = static_cast<size_t>(n) * static_cast<size_t>(planes);
                        // The factors are guarded at exactly one per plane, so loading a full
                        // vector of them near the end faults.
                        GuardedFloats map(count), factors(static_cast<size_t>(planes));
                        for (size_t i = 0; i < count; ++i) map[i] = dist(rng);
                        for (int32_t p = 0; p < planes; ++p) factors[p] = dist(rng);
                        std::vector<float> expected(count);
                        for (size_t i = 0; i < count; ++i) {
                            // Integer division gives the plane of an element: with n = 7, element
                            // 15 lies in plane 2.
                            const float f = factors[i / static_cast<size_t>(n)];
                            expected[i] = factorFirst ? reference(kind, f, map[i])
                                                      : reference(kind, map[i], f);
                        }
                        auto check = [&](const float* got, const char* what) {
                            for (size_t i = 0; i < count; ++i) {
                                ASSERT_EQ(bits(got[i]), bits(expected[i])) << what << " at " << i;
                            }
                        };
                        // Guarded output, so a store past the last plane faults, including one
                        // made for the tail of that plane.
                        GuardedFloats out(count);
                        loops.applyPlanes(factorFirst, out.data(), map.data(), factors.data(),
                                          planes, n, requestWrites);
                        check(out.data(), "separate");
                        // In place the map is overwritten while later planes are still to be read,
                        // so a block that spans two planes must be loaded whole before it is
                        // stored.
                        GuardedFloats x(count);
                        std::memcpy(x.data(), map.data(), count * sizeof(float));
                        loops.applyPlanes(factorFirst, x.data(), x.data(), factors.data(), planes,
                                          n, requestWrites);
                        check(x.data(), "out = map");
                    }
                }
            }
        }
    }
}

TEST(EltwiseKernels, CountZeroReadsNoElement) {
    // Null arrays: a kernel that touched any element would crash.
    for (const Variant& v : admittedVariants()) {
        // Runs through the operations by numeric value, which takes the six enumerators to be 0 to
        // 5, as kindName does.
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(testing::Message() << v.name << " " << kindName(EltwiseKind(k)));
            const Loops loops = v.loops(static_cast<EltwiseKind>(k));
            loops.apply(nullptr, nullptr, nullptr, 0);
            loops.applyScalarFirst(nullptr, 1.0f, nullptr, 0);
            loops.applyScalarSecond(nullptr, nullptr, 1.0f, 0);
            // Both ways to have no elements: no planes of 8 elements, and three planes of none. In
            // the second the plane count is not zero, yet the null factors must not be read
            // either.
            loops.applyPlanes(false, nullptr, nullptr, nullptr, 0, 8);
            loops.applyPlanes(true, nullptr, nullptr, nullptr, 3, 0);
        }
    }
}

// The three operand pairs repeat along the arrays: 1/+0 gives +inf, 1/-0 gives -inf and 0/0 gives
// NaN. Block and tail code must agree on all of them, without a trap or a special value for zero
// divisors.
TEST(EltwiseKernels, DivisionByZeroGivesIeeeResults) {
    const float inf = std::numeric_limits<float>::infinity();
    for (const Variant& v : admittedVariants()) {
        SCOPED_TRACE(v.name);
        // Lengths that end in the tail and in a whole block.
        for (int32_t n : {3, 8, 11, 16, 19}) {
            // Of these lengths, 3 is tail only, 8 and 16 are whole blocks of 8, and 11 and 19 are
            // blocks followed by three elements.
            std::vector<float> a(n), b(n), out(n);
            for (int32_t i = 0; i < n; ++i) {
                a[i] = i % 3 == 2 ? 0.0f : 1.0f;
                b[i] = i % 3 == 1 ? -0.0f : 0.0f;
            }
            v.loops(EltwiseKind::Div).apply(out.data(), a.data(), b.data(), n);
            for (int32_t i = 0; i < n; ++i) {
                if (i % 3 == 0) {
                    EXPECT_EQ(out[i], inf) << i;
                } else if (i % 3 == 1) {
                    EXPECT_EQ(out[i], -inf) << i;
                } else {
                    // Tested with isnan because a NaN equals nothing; its sign and payload are
                    // left open.
                    EXPECT_TRUE(std::isnan(out[i])) << i;
                }
            }
        }
    }
}

// With NaN or with zeros of both signs, min and max depend on the order of the operands. The
// vector levels act like x > y ? x : y, where a failed comparison gives the second operand; the
// portable one gives the first. For max(NaN, 1) that means 1 on the vector levels and NaN on
// NOSIMD.
TEST(EltwiseKernels, MinMaxNaNAndSignedZeroRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float pz = 0.0f, nz = -0.0f;
    struct Row {
        float x, y;
        float packedMax, packedMin;  // the vector levels: the second operand on NaN or tie
        float plainMax, plainMin;    // NOSIMD: the first operand on NaN or tie
    };
    // The first four rows are the NaN cases and the ties of signed zeros, each in both orders. The
    // last two are ordinary numbers, on which the two rules agree.
    const Row rows[] = {
        {nan, 1.0f, 1.0f, 1.0f, nan, nan},
        {1.0f, nan, nan, nan, 1.0f, 1.0f},
        {pz, nz, nz, nz, pz, pz},
        {nz, pz, pz, pz, nz, nz},
        {1.0f, 2.0f, 2.0f, 1.0f, 2.0f, 1.0f},
        {2.0f, -3.0f, 2.0f, -3.0f, 2.0f, -3.0f},
    };
    for (const Variant& v : admittedVariants()) {
        for (const Row& row : rows) {
            for (bool isMax : {true, false}) {
                const EltwiseKind kind = isMax ? EltwiseKind::Max : EltwiseKind::Min;
                const float want = v.packedMinMax ? (isMax ? row.packedMax : row.packedMin)
                                                  : (isMax ? row.plainMax : row.plainMin);
                // The short counts and the remainders of 11 and 19 put the same pair through the
                // tail code, which has to follow the rule of the blocks: a result must not depend
                // on an element's position.
                for (int32_t n : {1, 4, 8, 11, 16, 19}) {
                    for (Form form : kForms) {
                        SCOPED_TRACE(testing::Message()
                                     << v.name << " " << kindName(kind) << "(" << row.x << ", "
                                     << row.y << ") n=" << n << " " << formName(form));
                        std::vector<float> a(n, row.x), b(n, row.y), out(n);
                        // The repeated operand is x or y according to its side, so all three forms
                        // compute the same pair in the same order and share one expected value.
                        run(v.loops(kind), form, out.data(), a.data(), b.data(),
                            form == Form::ScalarFirst ? row.x : row.y, n);
                        for (int32_t i = 0; i < n; ++i) {
                            // Bits are needed here: == would accept the wrong zero and reject a
                            // correct NaN. A NaN operand must also come through with its payload
                            // unchanged.
                            ASSERT_EQ(bits(out[i]), bits(want)) << "element " << i;
                        }
                    }
                }
            }
        }
    }
}

// Subtraction and division show swapped operands at once: 1 - 2 is -1, the other way round 1. The
// divisors are powers of two, so the quotients are exact and can be compared with ==. Five
// elements go past one block of 4.
TEST(EltwiseKernels, ScalarFormsKeepOperandOrder) {
    const std::vector<float> b = {2.0f, 4.0f, 8.0f, 16.0f, 32.0f};
    for (const Variant& v : admittedVariants()) {
        SCOPED_TRACE(v.name);
        std::vector<float> out(b.size());
        v.loops(EltwiseKind::Sub).applyScalarFirst(out.data(), 1.0f, b.data(), 5);
        EXPECT_EQ(out, (std::vector<float>{-1.0f, -3.0f, -7.0f, -15.0f, -31.0f}));
        v.loops(EltwiseKind::Div).applyScalarFirst(out.data(), 1.0f, b.data(), 5);
        EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f}));
        v.loops(EltwiseKind::Sub).applyScalarSecond(out.data(), b.data(), 1.0f, 5);
        EXPECT_EQ(out, (std::vector<float>{1.0f, 3.0f, 7.0f, 15.0f, 31.0f}));
        v.loops(EltwiseKind::Div).applyScalarSecond(out.data(), b.data(), 2.0f, 5);
        EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 4.0f, 8.0f, 16.0f}));
    }
}

using CreateFn = std::shared_ptr<simd::Eltwise> (*)(nodra::core::KernelContext, int32_t);
// Ties a public class's create function to the operation it should produce. The name is also a
// part of the kernel's class name, which the creation test puts together.
struct Creator {
    const char* name;
    CreateFn create;
    EltwiseKind kind;
};
const Creator kCreators[] = {
    {"Add", &simd::EltwiseAdd::create, EltwiseKind::Add},
    {"Sub", &simd::EltwiseSub::create, EltwiseKind::Sub},
    {"Div", &simd::EltwiseDiv::create, EltwiseKind::Div},
    {"Mul", &simd::EltwiseMul::create, EltwiseKind::Mul},
    {"Min", &simd::EltwiseMin::create, EltwiseKind::Min},
    {"Max", &simd::EltwiseMax::create, EltwiseKind::Max},
};

// Checks the choice of create by the dynamic type of the kernel it returns, then that other
// datatype codes give a null pointer instead of a kernel.
TEST(EltwiseCreate, Float32GetsTheBestAdmittedVariantOtherTypesNothing) {
    const Variant best = bestVariant();
    for (const Creator& c : kCreators) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<simd::Eltwise> kernel = c.create({}, 1);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(kernel->getDatatype(), 1);
        // The operation, the level's name and "Float" make up the class name. typeid gives a name
        // whose form depends on the compiler and may carry namespaces and length prefixes, so the
        // test looks for the class name inside it.
        const std::string cls = std::string("Eltwise") + c.name + best.name + "Float";
        EXPECT_NE(std::string(typeid(*kernel).name()).find(cls), std::string::npos)
            << typeid(*kernel).name() << " is not " << cls;
        // Codes other than 1, a negative one among them. Creation reports these by returning null,
        // not by throwing.
        for (int32_t type : {0, 6, 7, 10, 11, -1}) {
            EXPECT_EQ(c.create({}, type), nullptr) << type;
        }
    }
}

// Runs the kernel from the public create and the kernel from the table row on the same operands
// and expects identical bytes. This ties each class to its operation: a class bound to another
// kind would give other values here.
TEST(EltwiseCreate, PublicFormsForwardToTheLoops) {
    const float a[5] = {1.0f, -2.0f, 3.0f, -4.0f, 5.5f};
    const float b[5] = {0.5f, 4.0f, -3.0f, -8.0f, 2.0f};
    const float s = 3.0f;
    for (const Creator& c : kCreators) {
        SCOPED_TRACE(c.name);
        auto kernel = c.create({}, 1);
        ASSERT_NE(kernel, nullptr);
        // The row create should have picked, so both sides run the same level and can be held to
        // equal bits.
        const Loops loops = bestVariant().loops(c.kind);
        // Filled anew by each pair of calls below, all five elements, before the comparison reads
        // them.
        float got[5], want[5];
        kernel->apply(got, a, b, 5);
        loops.apply(want, a, b, 5);
        EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
        kernel->applyScalarFirst(got, &s, b, 5);
        loops.applyScalarFirst(want, s, b, 5);
        EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
        kernel->applyScalarSecond(got, a, &s, 5);
        loops.applyScalarSecond(want, a, s, 5);
        EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
    }
}

}  // namespace
}  // namespace eltwise_test
