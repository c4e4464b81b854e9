/*
 * Checks the einsum kernels of the instruction-set levels that run here against a slow
 * double-precision sum, and checks how a plan is built and which tables it refuses. A test case is
 * an equation in letters; tablesOf turns it into the numbered tables the kernel takes, and
 * makeInputs fills storage for its inputs. The same tables and inputs then go to reference and to
 * runCore, so both sides see the same numbering. Outputs are carried as bit patterns: they are
 * turned back into floats for the error bound, and compared exactly between thread counts and
 * between cores. The plan tests need no kernel and call buildPlan directly.
 */
#include "core/simd/einsum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/kernel_family.h"
#include "runtime/nodra_instance.h"
#include "support/guarded_floats.h"
#include "support/kernel_table.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace einsum_test {
namespace {

using test::GuardedFloats;
using util::exceptions::NodraInternalLogicError;

constexpr int32_t kFloat = util::kDatatypeFloat32;

// An equation in letters (one term per input, the output term) with the inputs'
// dims; a letter's extent is the largest of its axes, an axis of extent 1 under a
// larger letter extent is read under broadcasting.
struct Case {
    // A label for failure messages only; what runs is given by the terms. The ellipsis case, for
    // instance, spells its two axes as a and b.
    std::string name;
    // terms[i][j] names axis j of input i, so each term is as long as its entry in dims. An empty
    // term stands for a scalar.
    std::vector<std::string> terms;
    std::string output;
    std::vector<std::vector<uint32_t>> dims;
};

// The equation in the form Einsum::run takes, with letters replaced by indices into extents.
// outputDims repeats the extents of the output letters in output order and serves to size and
// shape the output.
struct Tables {
    std::vector<uint32_t> extents;
    std::vector<std::vector<EinsumAxis>> axes;
    std::vector<int32_t> outputLetters;
    std::vector<uint32_t> outputDims;
};

// Numbers the letters in alphabetical order, because std::map iterates by key. "ij,jk->ik" with
// dims 3x5 and 5x4 gives i=0, j=1, k=2, extents {3, 5, 4}, output letters {0, 2} and output dims
// {3, 4}.
Tables tablesOf(const Case& c) {
    std::map<char, uint32_t> extent;
    for (size_t i = 0; i < c.terms.size(); ++i) {
        for (size_t j = 0; j < c.terms[i].size(); ++j) {
            // emplace leaves an existing entry alone and returns it, so the 1 is a starting value
            // for a letter's first appearance only.
            uint32_t& e = extent.emplace(c.terms[i][j], 1u).first->second;
            const uint32_t d = c.dims[i][j];
            // The first dim other than 1 settles the extent. This includes 0, so a letter of
            // extent 0 keeps it and makes the sum or the output empty.
            if (e == 1) e = d;
        }
    }
    std::map<char, int32_t> index;
    Tables t;
    for (const auto& entry : extent) {
        index[entry.first] = static_cast<int32_t>(t.extents.size());
        t.extents.push_back(entry.second);
    }
    // The flags need a pass of their own, after all extents are known. With dims 3x1 and 4x5 for
    // "ij,jk", j looks like 1 in input 0 and becomes 4 only at input 1.
    for (size_t i = 0; i < c.terms.size(); ++i) {
        std::vector<EinsumAxis> axes;
        for (size_t j = 0; j < c.terms[i].size(); ++j) {
            const char letter = c.terms[i][j];
            // An axis of extent 1 is flagged only if its letter is longer elsewhere. If the
            // letter's extent is 1 as well, it is an ordinary axis.
            axes.push_back({index[letter], c.dims[i][j] == 1 && extent[letter] != 1});
        }
        t.axes.push_back(axes);
    }
    for (char letter : c.output) {
        t.outputLetters.push_back(index[letter]);
        t.outputDims.push_back(extent[letter]);
    }
    return t;
}

// An empty list gives 1, the element count of a scalar, and a 0 among the dims gives 0.
uint64_t countOf(const std::vector<uint32_t>& dims) {
    uint64_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
}

// Inputs in guarded storage (a read past the end faults) with values in [-1, 1).
struct Inputs {
    // Held by pointer so that the float arrays stay where they are while the vector grows or the
    // struct is moved. The tensors are built on these addresses, so the storage has to live as
    // long as they are used.
    std::vector<std::unique_ptr<GuardedFloats>> storage;
    std::vector<ConstTensor> tensors;

    // The pointers lead into this object's tensors vector. They hold only while the object lives
    // and the vector does not grow.
    std::vector<const ConstTensor*> pointers() const {
        std::vector<const ConstTensor*> p;
        for (const ConstTensor& t : tensors) p.push_back(&t);
        return p;
    }
};

// The values depend only on the seed and the dims, so a failing case can be run again with the
// same numbers.
Inputs makeInputs(const Case& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Inputs in;
    for (const std::vector<uint32_t>& dims : c.dims) {
        const uint64_t n = countOf(dims);
        in.storage.push_back(std::make_unique<GuardedFloats>(n));
        for (uint64_t k = 0; k < n; ++k) (*in.storage.back())[k] = uniform(rng);
        in.tensors.emplace_back(in.storage.back()->data(),
                                Shape(std::vector<int64_t>(dims.begin(), dims.end())), kFloat,
                                TensorOwner{});
    }
    return in;
}

// The double-precision sum over every letter combination: the value and the sum
// of the products' magnitudes (for the bound), per output element.
struct Reference {
    std::vector<double> value;
    std::vector<double> magnitude;
};

// Counts through all letter combinations with one number k and splits it into letter indices, the
// last letter running fastest. For "ij,jk->ik" with extents 3, 5, 4, k = 27 gives i=1, j=1, k=3:
// it multiplies element 1*5+1 = 6 of the first input by element 1*4+3 = 7 of the second and adds
// the product to output 1*4+3 = 7. With an extent of 0 there are no combinations and the outputs
// stay 0.
Reference reference(const Case& c, const Tables& t, const Inputs& in) {
    const size_t letters = t.extents.size();
    const uint64_t outputs = countOf(t.outputDims);
    Reference r{std::vector<double>(outputs, 0.0), std::vector<double>(outputs, 0.0)};
    uint64_t combinations = 1;
    for (uint32_t e : t.extents) combinations *= e;
    std::vector<uint64_t> index(letters);
    for (uint64_t k = 0; k < combinations; ++k) {
        uint64_t rest = k;
        for (size_t l = letters; l-- > 0;) {
            index[l] = rest % t.extents[l];
            rest /= t.extents[l];
        }
        double product = 1.0;
        for (size_t i = 0; i < c.terms.size(); ++i) {
            uint64_t offset = 0;
            for (size_t j = 0; j < t.axes[i].size(); ++j) {
                // A broadcast axis has one element only, so its index is 0 whatever the letter's
                // value.
                const uint64_t at = t.axes[i][j].broadcast ? 0 : index[t.axes[i][j].letter];
                // Row-major offset. A letter repeated in a term advances both axes together: "ii"
                // over 6x6 reads elements 0, 7, 14 and so on, the diagonal. A scalar has no axes
                // and stays at offset 0.
                offset = offset * c.dims[i][j] + at;
            }
            product *= static_cast<double>(in.storage[i]->data()[offset]);
        }
        uint64_t o = 0;
        for (size_t p = 0; p < t.outputLetters.size(); ++p) {
            o = o * t.outputDims[p] + index[t.outputLetters[p]];
        }
        // Combinations that differ only in letters absent from the output reach the same o, and
        // this is what sums over those letters.
        r.value[o] += product;
        r.magnitude[o] += std::fabs(product);
    }
    return r;
}

// Bit patterns tell -0 from +0 and let equal NaNs compare equal, which float comparison would not.
// The copy is skipped for n = 0, where the pointers may be null.
std::vector<uint32_t> bitsOf(const float* p, uint64_t n) {
    std::vector<uint32_t> bits(n);
    if (n != 0) std::memcpy(bits.data(), p, n * sizeof(float));
    return bits;
}

// The cases cover repeated letters, broadcast axes, one to three inputs, scalar inputs and scalar
// outputs. Dims of different letters mostly differ, so that swapped strides change the result.
const Case kCases[] = {
    {"ij,jk->ik", {"ij", "jk"}, "ik", {{3, 5}, {5, 4}}},
    {"ii-> (trace)", {"ii"}, "", {{6, 6}}},
    {"ii->i (diagonal)", {"ii"}, "i", {{5, 5}}},
    {"ij->ji", {"ij"}, "ji", {{3, 7}}},
    {"bij,bjk->bik", {"bij", "bjk"}, "bik", {{2, 3, 4}, {2, 4, 5}}},
    // An ellipsis of two axes, each broadcast in one input.
    {"...ij,...jk->...ik", {"abij", "abjk"}, "abik", {{2, 1, 3, 4}, {1, 3, 4, 5}}},
    {"ij,jk->ik, j broadcast in input 0", {"ij", "jk"}, "ik", {{3, 1}, {4, 5}}},
    {"ij,jk,kl->il", {"ij", "jk", "kl"}, "il", {{2, 3}, {3, 4}, {4, 5}}},
    {"abcc,cd->abd", {"abcc", "cd"}, "abd", {{2, 3, 4, 4}, {4, 5}}},
    {"i,i-> (inner product)", {"i", "i"}, "", {{33}, {33}}},
    {"ij->i, 37 outputs", {"ij"}, "i", {{37, 3}}},
    {"scalar times matrix", {"", "ij"}, "ij", {{}, {3, 3}}},
    // Output counts that end the 4- and 8-lane groups with every kind of tail.
    {"ij,j->i, 1 output", {"ij", "j"}, "i", {{1, 5}, {5}}},
    {"ij,j->i, 3 outputs", {"ij", "j"}, "i", {{3, 5}, {5}}},
    {"ij,j->i, 7 outputs", {"ij", "j"}, "i", {{7, 5}, {5}}},
    {"ij,j->i, 9 outputs", {"ij", "j"}, "i", {{9, 5}, {5}}},
    {"ij,j->i, 17 outputs", {"ij", "j"}, "i", {{17, 5}, {5}}},
};

class EinsumLevelTest : public testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp keeps the test body from running, so no core is called at a level
        // whose row does not run here.
        if (!test::rowRunsHere(Einsum::kernelTable(), GetParam()))
            GTEST_SKIP() << test::notRunHere(GetParam());
    }

    // Takes the factory from the row of the given level rather than Einsum::create, which would
    // pick the first admitted row and leave the others untested.
    std::shared_ptr<Einsum> core(IsaLevel level, const std::shared_ptr<NodraInstance>& instance) {
        return test::tableFactory(Einsum::kernelTable(), level)(kernelContextOf(instance));
    }

    // The output of one core, in guarded storage.
    std::vector<uint32_t> runCore(Einsum& einsum, const Tables& t, const Inputs& in) {
        const uint64_t n = countOf(t.outputDims);
        GuardedFloats out(n);
        // A value far from the expected sums, so an element the kernel leaves unwritten fails the
        // comparison with the reference.
        for (uint64_t k = 0; k < n; ++k) out[k] = 12345.0f;
        Tensor y(out.data(), Shape(std::vector<int64_t>(t.outputDims.begin(), t.outputDims.end())),
                 kFloat, TensorOwner{});
        einsum.run(y, in.pointers(), t.extents, t.axes, t.outputLetters);
        // The bits are copied out here because the guarded storage ends with this function.
        return bitsOf(out.data(), n);
    }

    std::shared_ptr<NodraInstance> single_ = std::make_shared<NodraInstance>(1);
    std::shared_ptr<NodraInstance> quad_ = std::make_shared<NodraInstance>(4);
};

// Every case against the double reference on one thread, and for the same bits on
// four threads and in the portable core (no core fuses or reorders).
TEST_P(EinsumLevelTest, MatchesReferenceAndThePortableCoreBitForBit) {
    uint32_t seed = 7;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Tables t = tablesOf(c);
        const Inputs in = makeInputs(c, seed++);
        const Reference r = reference(c, t, in);
        // The run on one thread is the baseline: it is checked against the reference, and the
        // later runs have to equal it exactly.
        const std::vector<uint32_t> one = runCore(*core(GetParam(), single_), t, in);
        ASSERT_EQ(one.size(), r.value.size());
        for (size_t k = 0; k < one.size(); ++k) {
            float got;
            std::memcpy(&got, &one[k], sizeof got);
            // The bound grows with the sum of the magnitudes, not with the result, since terms
            // that cancel still bring their rounding errors. A magnitude of 2 allows about 1.6e-5.
            // The small constant keeps the bound above zero where the magnitude is 0.
            const double bound = 1e-6 * r.magnitude[k] * 8 + 1e-30;
            EXPECT_NEAR(got, r.value[k], bound) << "output " << k;
        }
        EXPECT_EQ(runCore(*core(GetParam(), quad_), t, in), one) << "1 and 4 threads differ";
        EXPECT_EQ(runCore(*core(IsaLevel::NOSIMD, quad_), t, in), one)
            << "differs from the portable core";
    }
}

// A summation letter of extent 0 gives zeros; an output letter of extent 0 writes
// nothing (and reads nothing of inputs without elements).
TEST_P(EinsumLevelTest, ZeroExtents) {
    // j has extent 0, so both inputs are empty while the output still has 3*9 = 27 elements. They
    // must be overwritten with +0, whose bits are all zero; a -0 would fail.
    const Case zeroSum{"ij,jk->ik, j = 0", {"ij", "jk"}, "ik", {{3, 0}, {0, 9}}};
    const Tables t = tablesOf(zeroSum);
    const Inputs in = makeInputs(zeroSum, 3);
    for (const auto& instance : {single_, quad_}) {
        EXPECT_EQ(runCore(*core(GetParam(), instance), t, in), std::vector<uint32_t>(27, 0u));
    }
    // Here the second input has 20 elements, but the output of 0x5 has none.
    const Case zeroOut{"ij,jk->ik, i = 0", {"ij", "jk"}, "ik", {{0, 4}, {4, 5}}};
    const Tables t0 = tablesOf(zeroOut);
    EXPECT_TRUE(runCore(*core(GetParam(), quad_), t0, makeInputs(zeroOut, 4)).empty());
}

INSTANTIATE_TEST_SUITE_P(Cores, EinsumLevelTest,
                         testing::ValuesIn(test::tableLevels(Einsum::kernelTable())),
                         test::levelParamName);

TEST(EinsumCreate, PicksTheFirstAdmittedRow) {
    auto instance = std::make_shared<NodraInstance>(1);
    const IsaLevel level = test::firstAdmittedLevel(Einsum::kernelTable());
    // A core's name is "Einsum" followed by its level's name, so the name shows which row create
    // picked.
    EXPECT_EQ(std::string(Einsum::create(kernelContextOf(instance))->getCoreName()),
              std::string("Einsum") + isaLevelName(level));
}

// Tables that would make the kernel read outside an input are refused before
// anything is read or written.
TEST(EinsumPlan, RefusesTablesThatDoNotFitTheInputs) {
    std::vector<float> data(12, 1.0f);
    const ConstTensor a(data.data(), Shape(3u, 4u), kFloat, TensorOwner{});
    const ConstTensor b(data.data(), Shape(4u, 3u), kFloat, TensorOwner{});
    // Same shape and data as a, so only the datatype differs from an input that fits.
    const ConstTensor ints(data.data(), Shape(3u, 4u), util::kDatatypeInt32, TensorOwner{});
    struct Refusal {
        std::string what;
        std::vector<const ConstTensor*> inputs;
        std::vector<uint32_t> extents;
        std::vector<std::vector<EinsumAxis>> axes;
        std::vector<int32_t> output;
    };
    // Input a is 3x4, so letters 0 and 1 with extents 3 and 4 fit it, and the rows are departures
    // from that table. An axis written {1} leaves the broadcast flag at its default; {1, true}
    // sets it.
    const Refusal refusals[] = {
        {"more axes named than the input has", {&a}, {3, 4, 5}, {{{0}, {1}, {2}}}, {0}},
        {"fewer axes named", {&a}, {3}, {{{0}}}, {0}},
        {"a letter out of range", {&a}, {3, 4}, {{{0}, {2}}}, {0}},
        {"a negative letter", {&a}, {3, 4}, {{{0}, {-1}}}, {0}},
        {"an output letter out of range", {&a}, {3, 4}, {{{0}, {1}}}, {5}},
        {"an extent larger than the axis", {&a}, {3, 5}, {{{0}, {1}}}, {0}},
        {"a diagonal of unequal axes", {&a}, {4}, {{{0}, {0}}}, {}},
        {"a broadcast flag on an axis longer than 1", {&a}, {3, 4}, {{{0}, {1, true}}}, {0}},
        {"an output letter given twice", {&a}, {3, 4}, {{{0}, {1}}}, {0, 0}},
        {"an input that is not float32", {&ints}, {3, 4}, {{{0}, {1}}}, {0}},
        {"one axis list for two inputs", {&a, &b}, {3, 4}, {{{0}, {1}}}, {0}},
        {"no input", {}, {3}, {}, {0}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_THROW(Einsum::buildPlan(r.inputs, r.extents, r.axes, r.output),
                     NodraInternalLogicError);
    }
    // A summation count past 64 bits.
    std::vector<uint32_t> huge(3, 0xFFFFFFFFu);
    // One empty axis list for the one scalar input. No output letters are given, so all three
    // letters are summed. Three are needed: the product of two such extents still fits in 64 bits,
    // while three come to nearly 2^96.
    std::vector<std::vector<EinsumAxis>> noAxes{{}};
    const ConstTensor scalar(data.data(), Shape::makeScalar(), kFloat, TensorOwner{});
    EXPECT_THROW(Einsum::buildPlan({&scalar}, huge, noAxes, {}), NodraInternalLogicError);
}

// The plan: strides per letter (a diagonal sums its axes' strides, a broadcast axis
// adds none), output loops in output order, summation loops in letter order.
TEST(EinsumPlan, StridesAndLoops) {
    // The contents do not matter, as only the plan is looked at.
    std::vector<float> data(64, 0.0f);
    const ConstTensor x(data.data(), Shape(4u, 4u, 1u), kFloat, TensorOwner{});
    const ConstTensor y(data.data(), Shape(3u, 4u), kFloat, TensorOwner{});
    // Letters a (3), b (4), c (2): x "bbc" with c broadcast, y "ab"; output "ca".
    const EinsumPlan plan =
        Einsum::buildPlan({&x, &y}, {3, 4, 2}, {{{1}, {1}, {2, true}}, {{0}, {1}}}, {2, 0});
    ASSERT_EQ(plan.operands.size(), 2u);
    // The 4x4x1 input has row-major strides 4, 1, 1. Letter b names the first two axes and gets 4
    // + 1 = 5, a does not occur and gets 0, and the broadcast c gets 0 too.
    EXPECT_EQ(plan.operands[0].strides, (std::vector<int64_t>{0, 5, 0}));
    EXPECT_EQ(plan.operands[1].strides, (std::vector<int64_t>{4, 1, 0}));
    ASSERT_EQ(plan.outputLoops.size(), 2u);
    // The output "ca" puts letter 2 outside letter 0, against the numerical order of the letters.
    EXPECT_EQ(plan.outputLoops[0].letter, 2);
    EXPECT_EQ(plan.outputLoops[1].letter, 0);
    ASSERT_EQ(plan.sumLoops.size(), 1u);
    EXPECT_EQ(plan.sumLoops[0].letter, 1);
    // c times a, 2*3 = 6 outputs, each a sum over the 4 values of b.
    EXPECT_EQ(plan.outputCount, 6u);
    EXPECT_EQ(plan.sumCount, 4u);
}

}  // namespace
}  // namespace einsum_test
}  // namespace nodra::core::simd
