// The Winograd convolution's cores and each of its kernel forms, at every level,
// against the double-precision reference.
#include "core/simd/conv_winograd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_winograd_forms.h"
#include "core/simd/kernel_forms.h"
#include "util/exceptions.h"

// nodra:any-level WinogradForms

namespace nodra::test {
namespace conv_winograd_test {
namespace {

using core::simd::Convolution;
using core::simd::IsaLevel;
using core::simd::Winograd;
using core::simd::WinogradProblem;
using core::simd::winogradForms;

// The core of one row of the family table.
std::shared_ptr<Winograd> makeCore(IsaLevel level) {
    return tableFactory(Winograd::kernelTable(), level)(1);
}

// A 3x3 stride-1 convolution with pads (top/left, bottom/right).
ConvCase wino(std::initializer_list<int32_t> in, int32_t M, int32_t group, int32_t padBegin,
              int32_t padEnd) {
    return ConvCase{std::vector<int32_t>(in), M,     group, {3, 3}, {1, 1}, {padBegin, padBegin},
                    {padEnd, padEnd},         {1, 1}};
}

// Odd and tiny extents (wraps, phantom tiles, masked columns), odd output channels,
// several input-channel blocks (Cg 33, 100), pads 0 and 1, depthwise; rows of more
// than 16 tiles, where whole steps of vector lanes lie inside the input and the
// output next to steps that cross a row end or an edge (odd output widths too);
// two output-channel blocks on 8 threads: steps that do not spread evenly over the
// threads, cut by units into one job per thread whose ends fall inside steps (40 x 6
// x 51: 10 steps of one image; 3 x 10 x 6 x 12: 9 steps of 3 images, job ends inside
// images too), and 16 x 32 outputs (16 or 32 steps, even on 8 threads) in jobs of
// whole steps. Weights above 512 KiB on small maps take the shared schedule on 8
// threads: 96 -> 100 channels (blocks of 64 and 36; on 8 lanes one unit of both
// steps per block, on 4 lanes one step per unit), 72 -> 120 over 20 tiles (3 or 5
// steps in runs of two, the last run of one step) and 2 images of 40 -> 210
// (blocks of 64, the last of 18; a fill chunk of 8 channels; the second image
// reads the area it filled after the first). Last steps of 3, 5, 11, 12 and 13
// tiles on 16 lanes (tiles multiplied in runs of up to 8, the rest of the step
// not) with output-channel blocks that fill lane groups of 32 channels partly
// (31, 33, 40, 48, and 64 + 33), over two or three input-channel blocks.
// Maps of 13 to 28 outputs a side over 16 input channels or more take 4x4 tiles on
// the cores with lane products (16 or 8 lanes): 14 x 14 (16 tiles, the last column
// of tiles half outside), 13 x 13 and 15 x 15 (a partial last tile row and column),
// in 2 images, with pads 0 and 1 and begin pads that differ from the end pads,
// output channel counts that fill lane groups partly and two input-channel blocks;
// 96 -> 100 channels on 14 x 14 take the shared schedule on 8 threads, 28 x 28
// several steps of 4x4 tiles; 15 input channels on 14 x 14 keep 2x2 tiles.
// 40 -> 110 channels on 14 x 14 take the shared schedule on 4x4 tiles with a
// last input-channel block of 8 channels and a last lane group partly filled.
// 96 -> 72 channels on 20 x 20 take the shared schedule on 8 threads with more
// jobs than threads (8 lanes: 12 fill jobs, 10 product units of 16 channels, the
// last of 8, in two runs of two steps).
// One output-channel block with lane products takes its steps in runs of up to
// four per pass over the weights: 3 images of 40 -> 24 channels on 28 x 26 (4x4
// tiles, 7 or 4 steps an image, the last of one tile, two input-channel blocks;
// on 8 threads and 8 lanes 16 jobs of one or two steps, one of them across two
// images) and 12 -> 32 channels on 24 x 40 (2x2 tiles, 30 or 15 steps in 4 jobs
// of runs of four and fewer). Runs whose last lane group is partly filled: 2
// images of 32 -> 50 channels on 24 x 28 (4x4 tiles, 6 or 3 steps an image, the
// last of 2 or 10 tiles; lane groups of 16, 16, 16, 2 or of 32, 18; on 8 threads
// and 8 lanes 8 jobs of one or two steps) and 8 -> 40 channels on 30 x 30 (2x2
// tiles, 29 or 15 steps in runs of up to four, the last step of one tile; groups
// of 16, 16, 8 or of 32, 8).
// On several threads the shared schedule runs its products by pairs of elements
// over ranges of lane groups, then a pass that stores each output-channel block,
// where the sums take no more room than the weights (all the shared layers above);
// 16 -> 256 channels on 16 x 20 (4x4 tiles: 3 or 2 steps, sums larger than the
// weights) keep the products by output-channel block.
// Weights above 4 MiB over at most two steps take the shared schedule on one
// thread too: 200 -> 150 channels on 11 x 15 (4x4 tiles on the lane-product cores:
// 12 tiles, on 8 lanes a full step and one of 4 tiles; blocks of 64, the last of
// 22) and 260 -> 260 channels on 4 x 8 (2x2 tiles: 8 tiles, two steps on 4 lanes;
// the last block of 4 channels).
// The AVX-512 core multiplies lane groups in pairs against runs of up to 6 tiles
// (a last odd group alone against runs of up to 8) and stores the ends of the
// output rows of a step with masked moves: 20 -> 40 channels on 12 x 24 (2x2 tiles,
// 72 tiles: a last step of 8 tiles, runs of 6 and 2; a pair whose second group
// holds 8 channels), a 1 x 1 image of 17 -> 40 channels (one tile, a run of 1)
// and 19 -> 70 channels on 28 x 28 (4x4 tiles, 49 tiles: a last step of one tile;
// a pair and a lone group of 6 channels; rows of 28 outputs cut by the steps).
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        wino({1, 3, 9, 9}, 5, 1, 1, 1),      wino({1, 2, 3, 3}, 3, 1, 0, 0),
        wino({2, 4, 7, 11}, 1, 1, 1, 1),     wino({1, 1, 1, 1}, 2, 1, 1, 1),
        wino({1, 3, 5, 12}, 7, 1, 0, 0),     wino({1, 33, 6, 5}, 9, 1, 1, 1),
        wino({1, 100, 5, 7}, 65, 1, 1, 0),   wino({3, 5, 4, 10}, 4, 1, 1, 1),
        wino({1, 6, 13, 2}, 3, 1, 0, 1),     wino({1, 8, 10, 17}, 8, 8, 1, 1),
        wino({2, 5, 3, 9}, 5, 5, 0, 0),      wino({1, 7, 1, 3}, 7, 7, 1, 1),
        wino({1, 16, 15, 15}, 16, 16, 1, 1), wino({1, 130, 3, 4}, 70, 1, 1, 1),
        wino({1, 5, 12, 40}, 6, 1, 1, 1),    wino({2, 3, 8, 34}, 3, 1, 0, 0),
        wino({1, 9, 10, 37}, 9, 9, 1, 1),    wino({1, 40, 6, 51}, 67, 1, 1, 1),
        wino({3, 10, 6, 12}, 65, 1, 1, 1),   wino({1, 3, 16, 32}, 65, 1, 1, 1),
        wino({1, 96, 6, 10}, 100, 1, 1, 1),  wino({1, 72, 8, 10}, 120, 1, 1, 1),
        wino({2, 40, 5, 9}, 210, 1, 1, 1),   wino({1, 35, 2, 6}, 40, 1, 1, 1),
        wino({1, 70, 2, 10}, 48, 1, 1, 1),   wino({1, 6, 6, 18}, 33, 1, 1, 1),
        wino({1, 34, 2, 26}, 97, 1, 1, 1),   wino({1, 9, 4, 12}, 31, 1, 1, 0),
        wino({1, 20, 14, 14}, 40, 1, 1, 1),  wino({2, 17, 13, 13}, 33, 1, 1, 1),
        wino({1, 16, 17, 17}, 5, 1, 0, 0),   wino({1, 40, 15, 15}, 70, 1, 1, 1),
        wino({1, 20, 16, 16}, 8, 1, 1, 0),   wino({2, 16, 14, 14}, 1, 1, 0, 1),
        wino({1, 96, 14, 14}, 100, 1, 1, 1), wino({1, 16, 28, 28}, 3, 1, 1, 1),
        wino({1, 15, 14, 14}, 9, 1, 1, 1),   wino({1, 96, 20, 20}, 72, 1, 1, 1),
        wino({3, 40, 28, 26}, 24, 1, 1, 1),  wino({1, 12, 24, 40}, 32, 1, 1, 1),
        wino({1, 40, 14, 14}, 110, 1, 1, 1), wino({1, 200, 11, 15}, 150, 1, 1, 1),
        wino({1, 260, 4, 8}, 260, 1, 1, 1),  wino({2, 32, 24, 28}, 50, 1, 1, 1),
        wino({1, 8, 30, 30}, 40, 1, 1, 1),   wino({1, 20, 12, 24}, 40, 1, 1, 1),
        wino({1, 17, 1, 1}, 40, 1, 1, 1),    wino({1, 19, 28, 28}, 70, 1, 1, 1),
        wino({1, 16, 16, 20}, 256, 1, 1, 1),
    };
    return all;
}

class WinogradCoreTest : public ConvCoreLevelTest<Winograd> {
protected:
    std::shared_ptr<Convolution> make(const ConvCase& c,
                                      const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<Winograd> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.padsBegin[0], c.padsBegin[1], c.group, c.M, c.cg());
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

TEST_P(WinogradCoreTest, MatchesTheReferenceWithAndWithoutBias) {
    uint32_t seed = 10;
    for (const ConvCase& c : cases()) {
        for (bool bias : {true, false}) {
            runAndCheck(*make(c, instance_), c, seed++, bias, noActivation(), {}, instance_,
                        bias ? "bias" : "no bias");
        }
    }
}

// Every activation and addend of a case on the same data (one reference).
TEST_P(WinogradCoreTest, FusedActivationsAndAddendsMatch) {
    uint32_t seed = 100;
    for (const ConvCase& c : cases()) {
        const uint32_t dataSeed = seed;
        const std::vector<int32_t> out = c.outputDims();
        const std::vector<FusedActivation> acts = {
            reluActivation(), preluActivation({c.M, 1, 1}, out, seed),
            preluActivation({c.M, out[2], out[3]}, out, seed + 1)};
        for (const FusedActivation& act : acts) {
            runAndCheck(*make(c, instance_), c, dataSeed, true, act, {}, instance_, act.name);
            ++seed;
        }
        std::vector<int32_t> noBatch = out;
        noBatch[0] = 1;
        std::vector<int32_t> rowOnly = {1, 1, 1, out[3]};
        for (const auto& dims : {out, noBatch, rowOnly}) {
            EXPECT_TRUE(runAndCheck(*make(c, instance_), c, dataSeed, true, reluActivation(), dims,
                                    instance_, "addend"));
            ++seed;
        }
    }
}

TEST_P(WinogradCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// One core planned again for a new input size: 96 -> 100 channels on 6 x 10 take the
// shared schedule on 8 threads (8 lanes), 16 x 16 (8 or 16 steps) whole steps, 14 x 14
// 4x4 tiles (lane-product cores), and back to 2x2 tiles.
TEST_P(WinogradCoreTest, NewShapesPlanAgainOnEitherSchedule) {
    std::shared_ptr<Winograd> conv = makeCore(GetParam());
    conv->init(kernelContextOf(instance_), 1, 1, 1, 100, 96);
    uint32_t seed = 500;
    for (const ConvCase& c :
         {wino({1, 96, 6, 10}, 100, 1, 1, 1), wino({1, 96, 16, 16}, 100, 1, 1, 1),
          wino({1, 96, 14, 14}, 100, 1, 1, 1), wino({1, 96, 6, 10}, 100, 1, 1, 1)}) {
        runAndCheck(*conv, c, seed++, true, noActivation(), {}, instance_, "replanned");
    }
}

TEST(WinogradSelection, TakesThreeByThreeStrideOneOrdinaryAndDepthwiseOnly) {
    EXPECT_TRUE(Winograd::isSupported({}, 1, 3, 3, 1, 1, 1, 8, 4));
    EXPECT_TRUE(Winograd::isSupported({}, 1, 3, 3, 1, 1, 8, 8, 1));
    EXPECT_FALSE(Winograd::isSupported({}, 1, 3, 3, 1, 1, 2, 8, 2));
    EXPECT_FALSE(Winograd::isSupported({}, 1, 3, 3, 1, 1, 4, 8, 1));
    EXPECT_FALSE(Winograd::isSupported({}, 1, 3, 3, 2, 2, 1, 8, 4));
    EXPECT_FALSE(Winograd::isSupported({}, 1, 5, 5, 1, 1, 1, 8, 4));
    EXPECT_FALSE(Winograd::isSupported({}, 1, 3, 1, 1, 1, 1, 8, 4));
    EXPECT_FALSE(Winograd::isSupported({}, 10, 3, 3, 1, 1, 1, 8, 4));
    EXPECT_FALSE(Winograd::create({}, 1, 1, 1, 4, 8, 1));
}

// The problem a case poses to the forms' rules (its activation is no per-position one).
WinogradProblem problemOf(const ConvCase& c) {
    const std::vector<int32_t> out = c.outputDims();
    return {out[0], out[2], out[3], c.M, c.cg(), c.group != 1, false};
}

// Each form's own cases: shapes its rule takes at one level or more on 1 or 8
// threads (the table's rows say which). Depthwise: odd planes, pads 0 and 1, a
// single row. Whole steps: 16 x 32 outputs of 65 channels (16 or 32 steps, even on
// 8 threads), 70 channels on 32 x 32 with begin pads 0, two and three images on
// the 4-lane cores (jobs across images). The shared schedule by elements: lane
// groups in ranges over 96 -> 100, 72 -> 120 and 2 images of 40 -> 210 channels, 4x4
// tiles on 14 x 14 with a last input-channel block of 8, a map of 3 x 4. By
// output-channel block: sums larger than the weights (16 -> 256 on 16 x 20), 80
// channels on 28 x 28 (4x4 tiles), weights above 4 MiB on one thread (200 -> 150 on
// 11 x 15, 260 -> 260 on 4 x 8), and shapes the products by elements take, forced
// onto it. The step runs: 4x4 and 2x2 tiles, runs across images, last lane groups
// partly filled, one step of 5 channels, 3 images of 64 input channels on 40 x 40
// (two input-channel blocks on one thread, one block of all 64 on 8 threads in runs
// of two or three steps on either lane count). The steps: several input-channel blocks,
// output-channel blocks of 64 and a rest, jobs whose ends fall inside steps, and
// the other forms' shapes (whole steps, shared, step runs, 4x4 tiles) forced onto
// them.
const std::vector<FormCases>& formCases() {
    static const std::vector<FormCases> all = {
        {"depthwise",
         {wino({1, 8, 10, 17}, 8, 8, 1, 1), wino({2, 5, 3, 9}, 5, 5, 0, 0),
          wino({1, 16, 15, 15}, 16, 16, 1, 1), wino({1, 9, 10, 37}, 9, 9, 1, 1),
          wino({1, 7, 1, 3}, 7, 7, 1, 1)}},
        {"whole-steps",
         {wino({1, 3, 16, 32}, 65, 1, 1, 1), wino({1, 20, 32, 32}, 70, 1, 0, 1),
          wino({2, 32, 16, 16}, 96, 1, 1, 1), wino({3, 10, 6, 12}, 65, 1, 1, 1)}},
        {"shared-by-elements",
         {wino({1, 96, 6, 10}, 100, 1, 1, 1), wino({1, 72, 8, 10}, 120, 1, 1, 1),
          wino({2, 40, 5, 9}, 210, 1, 1, 1), wino({1, 40, 14, 14}, 110, 1, 1, 1),
          wino({1, 130, 3, 4}, 70, 1, 1, 1)}},
        {"shared",
         {wino({1, 16, 16, 20}, 256, 1, 1, 1), wino({1, 48, 28, 28}, 80, 1, 1, 1),
          wino({1, 200, 11, 15}, 150, 1, 1, 1), wino({1, 260, 4, 8}, 260, 1, 1, 1),
          wino({1, 96, 6, 10}, 100, 1, 1, 1), wino({2, 40, 5, 9}, 210, 1, 1, 1)}},
        {"step-runs",
         {wino({3, 40, 28, 26}, 24, 1, 1, 1), wino({1, 12, 24, 40}, 32, 1, 1, 1),
          wino({2, 32, 24, 28}, 50, 1, 1, 1), wino({1, 8, 30, 30}, 40, 1, 1, 1),
          wino({1, 3, 9, 9}, 5, 1, 1, 1), wino({3, 64, 40, 40}, 16, 1, 1, 1)}},
        {"steps",
         {wino({1, 3, 9, 9}, 5, 1, 1, 1), wino({1, 33, 6, 5}, 9, 1, 1, 1),
          wino({1, 100, 5, 7}, 65, 1, 1, 0), wino({3, 10, 6, 12}, 65, 1, 1, 1),
          wino({1, 40, 6, 51}, 67, 1, 1, 1), wino({1, 34, 2, 26}, 97, 1, 1, 1),
          wino({1, 3, 16, 32}, 65, 1, 1, 1), wino({1, 96, 6, 10}, 100, 1, 1, 1),
          wino({1, 12, 24, 40}, 32, 1, 1, 1), wino({1, 20, 14, 14}, 40, 1, 1, 1)}},
    };
    return all;
}

// Every form on its own cases at this level, forced on each thread count where
// its rule takes the case: against the reference, and the same bits on 1 and 8
// threads (where the form takes only one of them, forcing it on the other is
// refused and the selection's output stands in there).
TEST_P(WinogradCoreTest, EveryFormMatchesTheReferenceOnItsCases) {
    checkEveryFormOnItsCases(
        core::simd::kWinogradFamily, winogradForms(), formCases(), GetParam(), problemOf,
        [this](const ConvCase& c, const std::shared_ptr<NodraInstance>& i) { return make(c, i); },
        instance_, 8, 700);
}

// A form forced where its rule does not take the problem is refused, never run, as
// is a name the table does not hold: the depthwise form on group 1, the others on
// a depthwise layer, the shared forms on weights that stay in L2, whole steps on one
// output-channel block.
TEST_P(WinogradCoreTest, AForcedFormThatDoesNotApplyIsRefused) {
    struct Refusal {
        const char* form;
        ConvCase c;
    };
    const ConvCase small = wino({1, 3, 9, 9}, 5, 1, 1, 1);
    const ConvCase depthwise = wino({1, 8, 10, 17}, 8, 8, 1, 1);
    const std::vector<Refusal> refusals = {
        {"depthwise", small},
        {"steps", depthwise},
        {"whole-steps", depthwise},
        {"shared", depthwise},
        {"shared-by-elements", depthwise},
        {"step-runs", depthwise},
        {"shared", small},
        {"shared-by-elements", small},
        {"whole-steps", small},
        {"no-such-form", small},
    };
    for (const Refusal& r : refusals) {
        EXPECT_THROW(runFormCase(core::simd::kWinogradFamily, make(r.c, instance_), r.c, r.form,
                                 instance_, 1),
                     util::exceptions::NodraInvalidArgument)
            << r.form << " " << r.c.describe();
    }
}

// Each form's cases are taken by its rule at one level of the family or more, and
// every problem of group 1 has the steps to fall back on.
TEST(WinogradForms, EveryFormCaseAppliesAtSomeLevel) {
    const std::vector<IsaLevel> levels = tableLevels(Winograd::kernelTable());
    expectEveryFormCaseApplies(winogradForms(), formCases(), levels, problemOf);
    const auto* steps = core::simd::findKernelForm(winogradForms(), "steps");
    ASSERT_NE(steps, nullptr);
    for (const FormCases& f : formCases()) {
        for (const ConvCase& c : f.cases) {
            for (IsaLevel level : levels) {
                for (int threads : {1, 8}) {
                    EXPECT_EQ(steps->applies(problemOf(c), level, threads), c.group == 1)
                        << c.describe();
                }
            }
        }
    }
}

// Whole steps give way to the shared schedule where it applies and the weights leave
// L3 (above 4 MiB), which every whole-step job would read from memory:
// large_kernel_block's 28x28 5x5 layer (BlockWinograd's 256 -> 128 stacked channels,
// 4.5 MiB, 4 steps on 16 lanes) on 4 threads at AVX-512 and 256 -> 128 on 32 x 32 on
// 8 threads at AVX2 (8 steps) take the shared schedule; ResNet-50's 28x28x128 (2.25
// MiB) on 4 threads and 32 -> 96 on 16 x 16 (small weights) keep whole steps. The
// products go by elements only while there are fewer steps than threads: by block for
// those two and large_kernel_block's 512 -> 128 on 28 x 28 on 4 threads, by elements
// for ResNet-50's 28x28x128 (4 steps) and 14x14x256 (1 step) on 8 threads.
TEST(WinogradForms, WholeStepsGiveWayToTheSharedScheduleForWeightsPastL3) {
    struct Choice {
        WinogradProblem problem;
        IsaLevel level;
        int threads;
        const char* form;
    };
    const std::vector<Choice> choices = {
        {{1, 28, 28, 128, 256, false, false}, IsaLevel::AVX512, 4, "shared"},
        {{1, 32, 32, 128, 256, false, false}, IsaLevel::AVX2, 8, "shared"},
        {{1, 28, 28, 128, 512, false, false}, IsaLevel::AVX512, 4, "shared"},
        {{1, 28, 28, 128, 128, false, false}, IsaLevel::AVX512, 8, "shared-by-elements"},
        {{1, 14, 14, 256, 256, false, false}, IsaLevel::AVX512, 8, "shared-by-elements"},
        {{1, 28, 28, 128, 128, false, false}, IsaLevel::AVX512, 4, "whole-steps"},
        {problemOf(wino({2, 32, 16, 16}, 96, 1, 1, 1)), IsaLevel::AVX2, 2, "whole-steps"},
    };
    for (const Choice& c : choices) {
        const auto* row = core::simd::selectKernelForm(core::simd::kWinogradFamily, winogradForms(),
                                                       c.problem, c.level, c.threads);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, c.form)
            << c.problem.m << " x " << c.problem.cg << " on " << c.problem.outH << " x "
            << c.problem.outW << ", " << c.threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, WinogradCoreTest,
                         ::testing::ValuesIn(tableLevels(Winograd::kernelTable())),
                         levelParamName);

}  // namespace
}  // namespace conv_winograd_test
}  // namespace nodra::test
