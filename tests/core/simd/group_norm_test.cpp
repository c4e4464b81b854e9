/*
 * Runs the GroupNorm kernels on generated problems and checks every output element against a
 * reference bound. The parameterized suite covers each row of the kernel table with both stash
 * types: check() builds one kernel on a one-thread instance and one on a four-thread instance,
 * holds the first output to the reference and the second to the bits of the first. Outputs go into
 * guarded buffers, so writes past the end and writes before a refusal both show. The plain tests
 * at the end cover the choice of core, refused group counts and refused tensors.
 */
#include "core/simd/group_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/kernel_family.h"
#include "core/simd/norm_test_support.h"
#include "core/base/tensor.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace group_norm_test {
namespace {

using test::GuardWordFloats;
using test::NormBound;
using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraInternalLogicError;

// Goes both into the kernels and into the reference bound; the two must agree, or the bound would
// judge a different formula.
constexpr float kEpsilon = 1e-5f;
constexpr int32_t kFloat = util::kDatatypeFloat32;

struct Level {
    IsaLevel level;
    // tableLevels() sets 1 or 11; 11 is the value that the case names and lane counts below treat
    // as float64 statistics.
    int32_t stashType;
};

// gtest wants unique names of letters, digits and underscores; the suffix keeps apart the two
// entries that share one level.
std::string levelCaseName(const testing::TestParamInfo<Level>& info) {
    return std::string(isaLevelName(info.param.level)) +
           (info.param.stashType == 11 ? "_float64" : "_float32");
}

// Lanes of the float32 accumulation of each core (0: float64 statistics).
int accumulationLanes(const Level& p) {
    // Tested before the level, because with float64 statistics there are no float32 lanes to
    // count, whatever the width of the core.
    if (p.stashType == 11) return 0;
    switch (p.level) {
        case IsaLevel::AVX2: return 16;
        case IsaLevel::SSE2: return 8;
        default: return 1;
    }
}

// One tensor and its scale and bias, per group or per channel.
struct Problem {
    // Batch, channels, then any number of spatial sizes; channels() reads index 1, so the rank has
    // to be at least 2.
    std::vector<uint32_t> dims;
    int32_t groups = 1;
    bool perChannel = false;
    std::vector<float> x, scale, bias;

    uint32_t channels() const { return dims[1]; }
    uint64_t spatial() const {
        // Starts at 1 so that rank 2 counts one position per channel: {3, 5} gives 1, {2, 6, 5, 7}
        // gives 5 * 7 = 35.
        uint64_t s = 1;
        for (size_t i = 2; i < dims.size(); ++i) s *= dims[i];
        return s;
    }
    uint64_t elements() const { return x.size(); }
    size_t parameters() const { return perChannel ? channels() : static_cast<size_t>(groups); }
};

Problem makeProblem(std::vector<uint32_t> dims, int32_t groups, bool perChannel, float offset,
                    float spread, bool identity, uint32_t seed) {
    Problem p;
    p.dims = std::move(dims);
    p.groups = groups;
    p.perChannel = perChannel;
    p.x = test::randomValues(Shape(p.dims).elementCount(), offset, spread, seed);
    // parameters() reads dims, groups and perChannel, so all three are set before this call.
    const size_t params = p.parameters();
    if (identity) {
        p.scale.assign(params, 1.0f);
        p.bias.assign(params, 0.0f);
    } else {
        p.scale = test::randomValues(params, 0.0f, 2.0f, seed + 1);
        p.bias = test::randomValues(params, 0.0f, 3.0f, seed + 2);
    }
    return p;
}

// Runs kernel on p into a fresh guarded output.
GuardWordFloats runKernel(GroupNorm& kernel, const Problem& p) {
    GuardWordFloats out(p.x.size());
    const Shape shape(p.dims);
    const Shape params(std::vector<uint32_t>{static_cast<uint32_t>(p.parameters())});
    // Built on the buffer inside out, so the later guard and bit checks see what the kernel wrote.
    Tensor y(out.data(), shape, kFloat, {});
    const ConstTensor x(p.x.data(), shape, kFloat, {});
    const ConstTensor s(p.scale.data(), params, kFloat, {});
    const ConstTensor b(p.bias.data(), params, kFloat, {});
    kernel.run(y, x, s, b);
    return out;
}

// Every output element against the reference of its group instance.
void expectNormalized(const Problem& p, const GuardWordFloats& out, int lanes,
                      const std::string& what) {
    // A failed assertion leaves only this function; check() still goes on to the four-thread run.
    ASSERT_TRUE(out.guardsIntact()) << what << ": wrote outside the output";
    const auto groups = static_cast<uint64_t>(p.groups);
    // For {2, 6, 5, 7} in 3 groups: 2 channels per group, 35 positions, 70 elements per instance
    // and 2 * 3 = 6 instances.
    const uint64_t perGroup = p.channels() / groups;
    const uint64_t spatial = p.spatial();
    const uint64_t length = perGroup * spatial;
    const uint64_t instances = p.dims[0] * groups;
    int reported = 0;
    for (uint64_t k = 0; k < instances; ++k) {
        // The channels of one group lie next to each other, so an instance is one contiguous run
        // of the input.
        const float* x = p.x.data() + k * length;
        // One bound serves the whole instance. Its tolerance depends on the instance length and on
        // the lanes of the core, since both affect how rounding errors add up.
        const NormBound bound(x, length, kEpsilon, test::accumulationError(length, lanes));
        // Instances pass through all groups of one batch entry before the next: with 3 groups,
        // instance 4 is group 1 of entry 1.
        const uint64_t group = k % groups;
        for (uint64_t i = 0; i < length; ++i) {
            // In the same example, element 40 of instance 4 lies in channel 1 * 2 + 40 / 35 = 3;
            // it takes scale[3] per channel but scale[1] per group.
            const uint64_t c = group * perGroup + i / spatial;
            const uint64_t param = p.perChannel ? c : group;
            const float got = out[k * length + i];
            if (!bound.admits(got, x[i], p.scale[param], p.bias[param])) {
                ADD_FAILURE() << what << ": instance " << k << " element " << i << ": "
                              << bound.describe(got, x[i], p.scale[param], p.bias[param]);
                // The count runs over the whole problem, not per instance, so a broken kernel
                // gives five messages instead of one per element.
                if (++reported == 5) return;
            }
        }
    }
}

class GroupNormLevelTest : public testing::TestWithParam<Level> {
protected:
    void SetUp() override {
        // A core above what the processor admits could hit an illegal instruction; skipping here
        // keeps the test body from running at all.
        if (!isLevelAdmitted(GetParam().level)) {
            GTEST_SKIP() << isaLevelName(GetParam().level) << " is not admitted here";
        }
    }

    std::shared_ptr<GroupNorm> kernel(const KernelContext& context, int32_t groups,
                                      bool perChannel) const {
        // Takes the row by level instead of through the cascade, so lower cores are tested even
        // where a better one is admitted. The row is used unchecked: the parameters are drawn from
        // this same table, so it exists.
        const auto* row = findKernelLevel(GroupNorm::kernelTable(), GetParam().level);
        return row->create(context, kEpsilon, groups, GetParam().stashType, perChannel);
    }

    // Runs p on one thread and on four, checks the first against the reference
    // and the second for the same bits.
    void check(const Problem& p, const std::string& what) {
        auto kernel1 = kernel(kernelContextOf(single_), p.groups, p.perChannel);
        auto kernel4 = kernel(kernelContextOf(quad_), p.groups, p.perChannel);
        ASSERT_TRUE(kernel1 && kernel4);
        const GuardWordFloats out1 = runKernel(*kernel1, p);
        expectNormalized(p, out1, accumulationLanes(GetParam()), what);
        // Needs no reference check of its own: equal bits carry over the verdict on out1.
        const GuardWordFloats out4 = runKernel(*kernel4, p);
        ASSERT_TRUE(out4.guardsIntact()) << what;
        // Comparing bits instead of values makes a last-digit difference or another sign of zero
        // count, so the split among threads must not alter any rounding.
        EXPECT_EQ(out1.bits(), out4.bits()) << what << ": 1 and 4 threads differ";
    }

    // Held by the fixture for the whole test. A kernel whose instance is gone runs
    // single-threaded, so dropping quad_ early would turn the comparison in check() into one
    // thread against one.
    std::shared_ptr<NodraInstance> single_ = std::make_shared<NodraInstance>(1);
    std::shared_ptr<NodraInstance> quad_ = std::make_shared<NodraInstance>(4);
};

std::string dimsText(const std::vector<uint32_t>& dims, int32_t groups, bool perChannel) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
    return s + "] groups " + std::to_string(groups) + (perChannel ? " per channel" : " per group");
}

struct Case {
    std::vector<uint32_t> dims;
    int32_t groups;
};

// Odd channel, group and spatial counts; rank 2 (spatial 1) and rank 5; groups = C
// and groups = 1; long instances.
const Case kCases[] = {
    {{2, 6, 5, 7}, 3},  {{1, 9, 3}, 9},         {{3, 5}, 1},          {{3, 6}, 3},
    {{2, 12, 17}, 4},   {{1, 10, 3, 3, 3}, 5},  {{2, 32, 33, 31}, 8}, {{1, 3, 129}, 1},
    {{4, 15, 1, 1}, 5}, {{2, 64, 5, 3}, 32},
};

TEST_P(GroupNormLevelTest, MatchesReferenceOnOddShapes) {
    // Ten shapes, two parameter layouts and two scalings take seeds 11 to 50, one per problem.
    uint32_t seed = 11;
    for (const Case& c : kCases) {
        for (bool perChannel : {false, true}) {
            for (bool identity : {false, true}) {
                const Problem p =
                    makeProblem(c.dims, c.groups, perChannel, 0.5f, 2.0f, identity, seed++);
                check(p, dimsText(c.dims, c.groups, perChannel) +
                             (identity ? " unit scale" : " random scale"));
            }
        }
    }
}

// Every tail of the 16-, 8- and 4-element loops, in whole instances and in the
// per-channel pieces of an instance.
TEST_P(GroupNormLevelTest, EveryTailLength) {
    uint32_t seed = 101;
    // With 2 channels, one group makes instances of 2 to 80 elements with per-channel pieces of 1
    // to 40; two groups make instances of 1 to 40. The top, 40 = 2 * 16 + 8, passes the widest
    // loop twice before its tail.
    for (uint32_t spatial = 1; spatial <= 40; ++spatial) {
        for (int32_t groups : {1, 2}) {
            for (bool perChannel : {false, true}) {
                const Problem p = makeProblem({2, 2, spatial}, groups, perChannel, -1.0f, 3.0f,
                                              false, seed++);
                check(p, dimsText(p.dims, groups, perChannel));
            }
        }
    }
}

// Large offsets: the one-pass variance cancels (for float32 statistics it can
// come out negative); the clamp keeps every output finite and bounded.
TEST_P(GroupNormLevelTest, NearConstantInstancesStayFinite) {
    uint32_t seed = 501;
    // Near 1e6 neighbouring float32 values are 0.0625 apart, but their squares, near 1e12, are
    // 65536 apart, so a mean of squares less a squared mean can lose a small variance entirely.
    for (float offset : {1000.0f, 1e4f, -3e4f, 1e6f, 12345.678f}) {
        // Relative to the offset: 1e6 with 1e-7 asks for a spread of 0.1, less than two float32
        // steps there.
        for (float relativeSpread : {0.0f, 1e-7f, 1e-5f, 1e-3f}) {
            for (uint32_t spatial : {3u, 17u, 250u}) {
                const Problem p = makeProblem({2, 4, spatial}, 2, true, offset,
                                              offset * relativeSpread, false, seed++);
                check(p, dimsText(p.dims, 2, true) + " offset " + std::to_string(offset) +
                             " spread " + std::to_string(relativeSpread));
            }
        }
    }
}

// Scale and bias that repeat per group give the same bits per channel and per group.
TEST_P(GroupNormLevelTest, PerChannelWithRepeatedParametersEqualsPerGroup) {
    const std::vector<uint32_t> dims = {3, 12, 7, 5};
    const int32_t groups = 4;
    Problem perGroup = makeProblem(dims, groups, false, 0.25f, 1.5f, false, 77);
    // The copy keeps x, so only the layout of the parameters differs between the two runs.
    Problem perChannel = perGroup;
    perChannel.perChannel = true;
    perChannel.scale.clear();
    perChannel.bias.clear();
    for (uint32_t c = 0; c < 12; ++c) {
        // 12 channels in 4 groups are 3 per group: channel 7 takes the values of group 7 / 3 = 2.
        perChannel.scale.push_back(perGroup.scale[c / 3]);
        perChannel.bias.push_back(perGroup.bias[c / 3]);
    }
    auto a = kernel(kernelContextOf(quad_), groups, false);
    auto b = kernel(kernelContextOf(quad_), groups, true);
    EXPECT_EQ(runKernel(*a, perGroup).bits(), runKernel(*b, perChannel).bits());
}

// The instance may be gone: the run is then single-threaded, with the same result.
TEST_P(GroupNormLevelTest, RunsWithoutInstance) {
    const Problem p = makeProblem({3, 8, 9, 9}, 4, true, 0.0f, 1.0f, false, 91);
    std::shared_ptr<GroupNorm> orphan;
    {
        // The block ends this handle before the kernel runs, so the run below has to cope with a
        // context whose instance has been destroyed.
        auto instance = std::make_shared<NodraInstance>(4);
        orphan = kernel(kernelContextOf(instance), 4, true);
    }
    auto reference = kernel(kernelContextOf(single_), 4, true);
    EXPECT_EQ(runKernel(*orphan, p).bits(), runKernel(*reference, p).bits());
}

// A zero dimension: nothing to compute, nothing written.
TEST_P(GroupNormLevelTest, EmptyInputWritesNothing) {
    // Zero is in turn the spatial size, the batch and the channel count. Zero channels still
    // divide evenly into 2 groups, so divisibility is no ground for refusing them.
    for (const std::vector<uint32_t>& dims :
         {std::vector<uint32_t>{2, 4, 0}, std::vector<uint32_t>{0, 4, 3},
          std::vector<uint32_t>{2, 0, 3}}) {
        auto k = kernel(kernelContextOf(quad_), 2, false);
        // Four real elements behind a shape that has none: a stray write lands in memory that
        // untouched() inspects.
        GuardWordFloats out(4);
        const std::vector<float> params(2, 1.0f);
        // Sizes from a signed list: zero is a real size there, not "unknown".
        const Shape empty(std::vector<int32_t>(dims.begin(), dims.end()));
        Tensor y(out.data(), empty, kFloat, {});
        const ConstTensor x(params.data(), empty, kFloat, {});
        const ConstTensor s(params.data(), Shape(std::vector<uint32_t>{2}), kFloat, {});
        k->run(y, x, s, s);
        EXPECT_TRUE(out.untouched());
    }
}

// Every row of the family's table, with float32 and with float64 statistics.
std::vector<Level> tableLevels() {
    std::vector<Level> levels;
    // Rows are taken whatever the processor admits; SetUp() skips the others, so they are reported
    // as skipped instead of vanishing.
    for (const KernelLevel<GroupNorm::Factory>& row : GroupNorm::kernelTable()) {
        levels.push_back({row.level, 1});
        levels.push_back({row.level, 11});
    }
    return levels;
}

INSTANTIATE_TEST_SUITE_P(Cores, GroupNormLevelTest, testing::ValuesIn(tableLevels()),
                         levelCaseName);

// The cascade: the first admitted row of the table (AVX2, SSE2, then the portable
// core); stash type 11 selects float64 statistics, anything else float32. A level
// without a row (AVX-512) gives no core.
TEST(GroupNormCreate, PicksTheBestAdmittedCore) {
    std::string level;
    for (const KernelLevel<GroupNorm::Factory>& row : GroupNorm::kernelTable()) {
        if (isLevelAdmitted(row.level)) {
            level = isaLevelName(row.level);
            break;
        }
    }
    // The portable core is named by its template argument, the others by level and suffix: level
    // AVX2 gives GroupNormAVX2_I64F_E32F when wide.
    auto expected = [&](bool wide) {
        if (level == "NOSIMD") return std::string(wide ? "GroupNormNOSIMD<double>"
                                                       : "GroupNormNOSIMD<float>");
        return "GroupNorm" + level + (wide ? "_I64F_E32F" : "_I32F_E32F");
    };
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_EQ(GroupNorm::create(kernelContextOf(instance), kEpsilon, 2, 11, false)->getCoreName(),
              expected(true));
    EXPECT_EQ(GroupNorm::create(kernelContextOf(instance), kEpsilon, 2, 1, true)->getCoreName(),
              expected(false));
    // Stash type 2 is neither of the values the suite uses and must still give the float32 core.
    EXPECT_EQ(GroupNorm::create(kernelContextOf(instance), kEpsilon, 2, 2, true)->getCoreName(),
              expected(false));
    // Asking for a fixed level does not fall through to a lower one, so the answer is null even
    // where a lower core would run.
    EXPECT_EQ(GroupNorm::createForLevel(IsaLevel::AVX512, kernelContextOf(instance), kEpsilon, 2, 1,
                                        false),
              nullptr);
}

TEST(GroupNormCreate, RefusesGroupCountsBelowOne) {
    auto instance = std::make_shared<NodraInstance>(1);
    for (int32_t groups : {0, -1}) {
        const std::string text =
            "GroupNorm: the group count " + std::to_string(groups) + " is below 1.";
        try {
            GroupNorm::create(kernelContextOf(instance), kEpsilon, groups, 1, false);
            // Reached only if create() returned. The macro records a failure without throwing, so
            // the second entry point below is still tried.
            ADD_FAILURE() << "created with " << groups << " groups";
        } catch (const NodraInternalLogicError& e) {
            EXPECT_EQ(e.message(), text);
        }
        try {
            // The direct path has to refuse as well. NOSIMD depends on no processor feature, so
            // this check runs everywhere.
            GroupNorm::createForLevel(IsaLevel::NOSIMD, kernelContextOf(instance), kEpsilon, groups,
                                      11, true);
            ADD_FAILURE() << "created with " << groups << " groups";
        } catch (const NodraInternalLogicError& e) {
            EXPECT_EQ(e.message(), text);
        }
    }
}

// Refusals of run: each raises before anything is written.
TEST(GroupNormRun, RefusesInconsistentTensors) {
    // One set of arguments for run with a single flaw in it, and the full text of the error that
    // flaw must raise.
    struct Refusal {
        const char* name;
        std::vector<uint32_t> inDims;
        std::vector<uint32_t> outDims;
        int32_t groups;
        bool perChannel;
        uint32_t scaleCount;
        uint32_t biasCount;
        int32_t inType;
        int32_t biasType;
        const char* message;
    };
    const int32_t f16 = util::kDatatypeFloat16;
    const Refusal refusals[] = {
        {"channels not divisible", {2, 6, 3}, {2, 6, 3}, 4, false, 4, 4, kFloat, kFloat,
         "GroupNorm: 6 channels cannot be split into 4 groups."},
        {"rank 1", {6}, {6}, 1, false, 1, 1, kFloat, kFloat, "Axis is out of range."},
        {"scale per group too short", {2, 6, 3}, {2, 6, 3}, 3, false, 2, 3, kFloat, kFloat,
         "GroupNorm: the scale holds 2 values, 3 needed."},
        {"bias per channel too short", {2, 6, 3}, {2, 6, 3}, 3, true, 6, 3, kFloat, kFloat,
         "GroupNorm: the bias holds 3 values, 6 needed."},
        {"output size", {2, 6, 3}, {2, 6, 2}, 3, false, 3, 3, kFloat, kFloat,
         "GroupNorm: the output holds 24 elements, the input 36."},
        {"float16 input", {2, 6, 3}, {2, 6, 3}, 3, false, 3, 3, f16, kFloat,
         "GroupNorm: the input is float16, not float32."},
        {"float16 bias", {2, 6, 3}, {2, 6, 3}, 3, false, 3, 3, kFloat, f16,
         "GroupNorm: the bias is float16, not float32."},
    };
    auto instance = std::make_shared<NodraInstance>(2);
    // 64 values are enough for the largest input here, 2 * 6 * 3 = 36 elements, and for all
    // parameter lists.
    const std::vector<float> data(64, 1.0f);
    for (const Refusal& r : refusals) {
        // Creation has to succeed in every row: a kernel learns the channel count only from the
        // tensors, so 6 channels in 4 groups can be refused no earlier than in run.
        auto kernel =
            GroupNorm::create(kernelContextOf(instance), kEpsilon, r.groups, 1, r.perChannel);
        GuardWordFloats out(Shape(r.outDims).elementCount());
        Tensor y(out.data(), Shape(r.outDims), kFloat, {});
        const ConstTensor x(data.data(), Shape(r.inDims), r.inType, {});
        const ConstTensor s(data.data(), Shape(std::vector<uint32_t>{r.scaleCount}), kFloat, {});
        const ConstTensor b(data.data(), Shape(std::vector<uint32_t>{r.biasCount}), r.biasType,
                            {});
        try {
            kernel->run(y, x, s, b);
            ADD_FAILURE() << r.name << ": no error";
        } catch (const NodraInternalLogicError& e) {
            EXPECT_EQ(e.message(), r.message) << r.name;
        }
        EXPECT_TRUE(out.untouched()) << r.name;
    }
}

}  // namespace
}  // namespace group_norm_test
}  // namespace nodra::core::simd
