// The Winograd convolution's forms table and the decisions behind its rows
// (conv_winograd_forms.h): winogradSizes() derives everything a plan takes from
// the problem, the level and the thread count; each row's rule reads it. The rows
// say which levels build a form: the step runs and the products by elements need
// lane products (the AVX2 and AVX-512 cores). The figures behind the limits are
// in bench/notes/conv_winograd.md.
#include "core/simd/conv_winograd_forms.h"

#include <algorithm>

#include "core/simd/conv_family_common.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {
namespace {

using conv_common::kInt32Max;

// Weights above this leave L3 between two steps on one thread, and come from memory
// for every thread that reads all of them in a whole step.
constexpr int64_t kOneThreadWeightBytes = int64_t{4} << 20;

// Whether `units` units of equal cost spread over the threads with the busiest
// thread at most 10% above the mean.
bool spreadsEvenly(int64_t units, int32_t threads) {
    const int64_t busiest = (units + threads - 1) / threads;
    return busiest * threads * 10 <= units * 11;
}

// The output tile side for a map of outH x outW: 4x4 tiles where they need fewer
// lane products (steps x 36 elements against steps x 16 on 2x2 tiles, at most 3/4
// of them), on cores with lane products, group 1, without a per-position
// activation, over 16 input channels or more. The choice depends on the shape
// alone (never on the thread count), so results do not depend on the pool. 4x4
// tiles round more (B^T entries up to 5, A^T up to 8): fewer input channels keep
// 2x2 tiles (the error measured in bench/notes/conv_winograd.md).
int32_t chooseTile(const WinogradProblem& p, int32_t lanes, int32_t laneGroup) {
    if (laneGroup == 0 || p.depthwise || p.positional || p.cg < 16) return 2;
    auto steps = [lanes](int64_t h, int64_t w, int64_t k) {
        const int64_t tiles = ((h + k - 1) / k) * ((w + k - 1) / k);
        return (tiles + lanes - 1) / lanes;
    };
    const int64_t small = steps(p.outH, p.outW, 2) * 16;
    const int64_t large = steps(p.outH, p.outW, 4) * 36;
    return large * 4 <= small * 3 ? 4 : 2;
}

// The step schedule's output-channel block, halved (to whole lane groups, down to
// one; cores with lane products) while `runs` units per block fall short of maxJobs.
int64_t laneBlock(const WinogradProblem& p, const WinogradSizes& s, int64_t runs) {
    int64_t block = s.ocBlock;
    if (s.laneGroup > 0) {
        while (block > s.laneGroup && runs * ((p.m + block - 1) / block) < s.maxJobs) {
            block = (block / 2 + s.laneGroup - 1) / s.laneGroup * s.laneGroup;
        }
    }
    return block;
}

// A step-schedule job's work area with `runs` steps per run: the V areas, the
// products and the staging of a block, and (lane products) the lane accumulators.
uint64_t stepWorkFloats(const WinogradSizes& s, int32_t runs) {
    return static_cast<uint64_t>(runs) * static_cast<uint64_t>(s.vChannels) *
               static_cast<uint64_t>(s.vStride) +
           static_cast<uint64_t>(s.ocBlock) * s.elements * s.lanes +
           static_cast<uint64_t>(s.ocBlock) * s.tile * s.tile * s.lanes +
           (s.laneGroup > 0
                ? static_cast<uint64_t>(runs) *
                      static_cast<uint64_t>((s.ocBlock + s.laneGroup - 1) / s.laneGroup) *
                      s.elements * s.lanes * s.laneGroup
                : 0);
}

// The shared schedule's products by elements (see WinogradJob), on lane-product
// cores and several threads: a product unit runs a pair of elements of a range of
// lane groups over every step, a store pass then puts the sums back per channel and
// runs the output transform. A unit by output-channel block reads all of V from the
// caches of the threads that filled it; here a unit reads its elements' share and
// the store pass a block's sums once. Both passes are cut into units that spread
// evenly over the threads, since a thread left with more holds the pass up. Only
// while the sums take no more room than the weights, and while an item has fewer
// steps than the pool has threads: with a step a thread or more the units by block,
// which need no store pass, are faster. Cases: conv_winograd_bench
// resnet_3x3_14x14x256/shared-by-elements on 8 threads; nodra_run --profile of
// large_kernel_block's 28x28 5x5 layers (4 steps) on 4 threads.
void sizeByElements(const WinogradProblem& p, int32_t threads, int64_t weightBytes,
                    WinogradSizes& s) {
    if (s.laneGroup == 0 || threads < 2 || s.steps >= threads) return;
    const int64_t groups = (p.m + s.laneGroup - 1) / s.laneGroup;
    // Below 2^46 (sizeShared bounds M and steps x lanes by 2^32).
    const int64_t stepFloats = groups * s.elements * s.lanes * s.laneGroup;
    if (s.steps > weightBytes / static_cast<int64_t>(sizeof(float)) / stepFloats) return;
    const int64_t pairs = s.elements / kWinogradUnitElements;
    auto even = [threads](int64_t units) {
        return units >= threads && spreadsEvenly(units, threads);
    };
    int64_t unitGroups = groups;
    for (int64_t parts = 1; parts <= groups; parts *= 2) {
        unitGroups = (groups + parts - 1) / parts;
        if (even(pairs * ((groups + unitGroups - 1) / unitGroups))) break;
    }
    const int64_t block = laneBlock(p, s, s.steps);
    const int64_t storeUnits = s.steps * ((p.m + block - 1) / block);
    if (storeUnits > kInt32Max) return;
    // The most jobs up to maxJobs of equal units in whole rounds of the threads.
    auto roundJobs = [threads, &s](int64_t units) {
        const int64_t most = std::min(s.maxJobs, units);
        for (int64_t j = most / threads * threads; j >= threads; j -= threads) {
            if (units % j == 0) return j;
        }
        return most;
    };
    s.byElements = true;
    s.unitGroups = static_cast<int32_t>(unitGroups);
    s.storeBlock = static_cast<int32_t>(block);
    s.elementUnits = pairs * ((groups + unitGroups - 1) / unitGroups);
    // One unit a job: threads of one pass run at uneven speeds, and those done first
    // take the last units one at a time. Case: nodra_run --profile of ResNet-50's
    // 14x14x256 layers on 8 threads.
    s.elementJobs = std::min<int64_t>(s.elementUnits, kInt32Max);
    s.storeUnits = storeUnits;
    s.storeJobs = roundJobs(storeUnits);
    s.storeFloats = static_cast<uint64_t>(block) * s.elements * s.lanes +
                    static_cast<uint64_t>(block) * s.tile * s.tile * s.lanes;
    s.accFloats = static_cast<uint64_t>(s.steps * stepFloats);
}

// Whether the layer takes the shared schedule, and its sizes. Group 1, for small
// maps of many channels: weights above a core's L2 and a V area no larger than the
// weights; on several threads where the pool takes two jobs or more. On one thread
// where a single pass of two steps covers the layer and its weights exceed 4 MiB:
// the step schedule reads all weights once per step, from memory at that size; here
// one pass over them serves both steps. The step schedule reads the weights of every
// output channel for every step and on more threads than steps cuts steps between
// jobs that each transform them again; the shared schedule transforms each step
// once, and its product jobs own ranges of output-channel blocks and run two steps
// per pass over a block's weights (conv_bench 14x14x256 on 1 and 8 threads; figures,
// and the shapes that keep the step schedule, in bench/notes/conv_winograd.md).
void sizeShared(const WinogradProblem& p, int32_t threads, WinogradSizes& s) {
    const bool oneThread = threads < 2;
    if (p.depthwise || (!oneThread && s.maxJobs < 2)) return;
    // A Zen 3 core's L2: smaller weights stay there across steps.
    constexpr int64_t kL2Bytes = int64_t{512} << 10;
    // Counts past 2^32 kernels (weights of 256 GiB) never reach here; the bound
    // keeps the byte counts below from overflowing.
    constexpr int64_t kMaxKernels = int64_t{1} << 32;
    const int64_t kernels = static_cast<int64_t>(p.m) * p.cg;
    if (kernels > kMaxKernels || s.steps * s.lanes > kMaxKernels) return;
    const int64_t weightBytes = kernels * s.elements * static_cast<int64_t>(sizeof(float));
    const int64_t vBytes = s.steps * p.cg * s.vStride * static_cast<int64_t>(sizeof(float));
    if (weightBytes <= kL2Bytes || vBytes > weightBytes) return;
    if (oneThread && (s.steps > 2 || weightBytes <= kOneThreadWeightBytes)) return;
    // Blocks as the step schedule's, halved (down to one lane group) while a pass of
    // two steps per unit leaves fewer units than the pool takes jobs (maxJobs: up to
    // 4 per thread). Both passes run that many jobs, so that the threads that come
    // free take the units of a thread held up by other load. A unit's sums do not
    // depend on its block, so the outputs keep their bits. Two steps per weight pass
    // while the units still spread within 10% over the threads, else one (ResNet-50's
    // 28x28x128 and 14x14x256 on 8 threads; figures in bench/notes/conv_winograd.md).
    const int64_t block = laneBlock(p, s, (s.steps + 1) / 2);
    const int64_t blocks = (p.m + block - 1) / block;
    auto even = [threads](int64_t units) { return spreadsEvenly(units, threads); };
    const int64_t stepGroup = even((s.steps + 1) / 2 * blocks) || !even(s.steps * blocks) ? 2 : 1;
    const int64_t chunks = (p.cg + s.icBlock - 1) / s.icBlock;
    if (p.batch * s.steps * std::max(chunks, blocks) > kInt32Max) return;
    s.shared = true;
    s.sharedBlock = static_cast<int32_t>(block);
    s.sharedStepGroup = static_cast<int32_t>(stepGroup);
    // On one thread the shared area is this core's own V, read from its L2 and L3.
    s.sharedFetch = !oneThread;
    s.sharedVFloats = static_cast<uint64_t>(vBytes) / sizeof(float);
    // Contiguous ranges of units (units of one kind cost alike).
    s.fillUnits = s.steps * chunks;
    s.fillJobs = std::min(s.maxJobs, s.fillUnits);
    s.productUnits = (s.steps + stepGroup - 1) / stepGroup * blocks;
    s.productJobs = std::min(s.maxJobs, s.productUnits);
    s.productFloats =
        static_cast<uint64_t>(block) * s.elements * s.lanes +
        static_cast<uint64_t>(block) * s.tile * s.tile * s.lanes +
        (s.laneGroup > 0 ? static_cast<uint64_t>(stepGroup) *
                               static_cast<uint64_t>((block + s.laneGroup - 1) / s.laneGroup) *
                               s.elements * s.lanes * s.laneGroup
                         : 0);
    sizeByElements(p, threads, weightBytes, s);
}

bool fits(const WinogradProblem& p, IsaLevel level, int threads, WinogradSizes& s) {
    s = winogradSizes(p, level, threads);
    return !s.tooLarge;
}

// The rules of the forms, each at a level on a thread count.
bool depthwiseApplies(const WinogradProblem& p, IsaLevel level, int threads) {
    WinogradSizes s;
    return p.depthwise && fits(p, level, threads, s);
}

bool wholeStepsApplies(const WinogradProblem& p, IsaLevel level, int threads) {
    WinogradSizes s;
    return fits(p, level, threads, s) && s.wholeSteps;
}

bool sharedByElementsApplies(const WinogradProblem& p, IsaLevel level, int threads) {
    WinogradSizes s;
    return winogradLaneGroup(level) > 0 && fits(p, level, threads, s) && s.byElements;
}

bool sharedApplies(const WinogradProblem& p, IsaLevel level, int threads) {
    WinogradSizes s;
    return fits(p, level, threads, s) && s.shared;
}

bool stepRunsApplies(const WinogradProblem& p, IsaLevel level, int threads) {
    WinogradSizes s;
    return winogradLaneGroup(level) > 0 && fits(p, level, threads, s) && s.runSteps > 1;
}

bool stepsApplies(const WinogradProblem& p, IsaLevel level, int threads) {
    WinogradSizes s;
    return !p.depthwise && fits(p, level, threads, s);
}

}  // namespace

WinogradSizes winogradSizes(const WinogradProblem& p, IsaLevel level, int threadCount) {
    const int32_t threads = threadCount < 1 ? 1 : threadCount;
    WinogradSizes s;
    s.lanes = winogradLanes(level);
    s.laneGroup = winogradLaneGroup(level);
    // Fixed blocks (not derived from the thread count but for the step runs' input
    // channels below, whose order of sums does not depend on them), so that every
    // output value sums its input channels in the same order on any pool.
    s.ocBlock = p.depthwise ? 1 : std::min(p.m, 64);
    s.icBlock = p.depthwise ? 1 : std::min(p.cg, 32);
    s.ocBlocks = (p.m + s.ocBlock - 1) / s.ocBlock;
    s.tile = chooseTile(p, s.lanes, s.laneGroup);
    s.elements = (s.tile + 2) * (s.tile + 2);
    // Lane products broadcast the V of one tile and element from every input channel
    // in turn: at 16 x lanes floats apart (1 KiB on 16 lanes) those reads fall into 4
    // of L1's 64 sets and evict each other within a block of 32 channels. A cache
    // line more per channel spreads them over all sets.
    s.vStride = s.elements * s.lanes + (s.laneGroup > 0 && !p.depthwise ? 16 : 0);
    // Several output-channel blocks: room for V of every input channel (up to 256 KiB
    // on 2x2 tiles, 640 KiB on 4x4), so that the blocks of one step share one input
    // transform.
    const int64_t room = s.tile == 4 ? 163840 : 65536;
    s.vChannels =
        !p.depthwise && s.ocBlocks > 1 && static_cast<int64_t>(p.cg) * s.elements * s.lanes <= room
            ? p.cg
            : s.icBlock;
    s.tiles = ((p.outH + s.tile - 1) / s.tile) * ((p.outW + s.tile - 1) / s.tile);
    s.steps = (s.tiles + s.lanes - 1) / s.lanes;
    int64_t units = s.steps > kInt32Max ? kInt32Max + 1 : s.steps * s.ocBlocks;
    units = units > kInt32Max ? units : units * p.batch;
    if (units > kInt32Max) {
        s.tooLarge = true;
        return s;
    }
    s.units = units;
    const int64_t cost =
        3 * s.elements * static_cast<int64_t>(s.ocBlock) * p.cg * units * s.lanes / 2;
    // Up to 4 jobs per thread for balance, in whole rounds of the threads, each of
    // at least util::kMinTaskMultiplyAdds estimated multiply-adds.
    if (threads > 1) {
        s.maxJobs =
            util::jobsForWork(threads, static_cast<uint64_t>(cost), util::kMinTaskMultiplyAdds, 4);
    }
    // One output-channel block with lane products: a job takes its steps in runs of
    // up to kWinogradMaxStepRun, transformed one after the other and then multiplied
    // in one pass over the weights (above a core's L2 with V, so read from L3 once
    // per run instead of once per step; conv_bench 56x56x64 on 1 thread, figures in
    // bench/notes/conv_winograd.md). On several threads two jobs per thread, so that
    // thread t's share is the t-th band of tile rows (the part a layer split by
    // positions before left in its caches) and a thread held up by other load leaves
    // its second job to the others; the V and accumulator areas only for the longest
    // job's run. Finer cuts of the steps cost more in transforms than the imbalance
    // they remove (conv_bench 56x56x64 on 8 threads; figures in
    // bench/notes/conv_winograd.md).
    s.runSteps = s.laneGroup > 0 && !p.depthwise && s.ocBlocks == 1 ? kWinogradMaxStepRun : 1;
    s.runJobs = std::min<int64_t>(s.maxJobs, 2 * static_cast<int64_t>(threads));
    if (s.runSteps > 1 && s.maxJobs > 1) {
        s.runSteps = static_cast<int32_t>(
            std::min<int64_t>(s.runSteps, (units + s.runJobs - 1) / s.runJobs));
    }
    if (s.maxJobs < 2) s.runJobs = s.maxJobs;
    // On a pool the runs take every input channel in one block while their V for a
    // run fits in 320 KiB (of a 512 KiB L2) and V for all steps exceeds the weights
    // (no shared schedule): each element's weights of all channels are one
    // contiguous read, and no lane sums go to memory and back between blocks. Lane
    // products add a sum's channels in the same order in blocks of any size, so the
    // bits stay those of one thread, which keeps the blocks above (faster there).
    // Case: nodra_run --profile of ResNet-50's 56x56x64 layers on 4 and 8 threads.
    constexpr int64_t kRunVFloats = int64_t{320} << 8;
    if (s.runSteps > 1 && s.maxJobs > 1 && s.steps * s.vStride > s.elements * int64_t{p.m} &&
        int64_t{p.cg} * s.vStride * s.runSteps <= kRunVFloats) {
        s.icBlock = p.cg;
        s.vChannels = p.cg;
    }
    s.stepFloats = stepWorkFloats(s, 1);
    s.runFloats = stepWorkFloats(s, s.runSteps);
    // When a step's input transform is shared by its output-channel blocks and there
    // is a step per thread, jobs are whole steps: a job that took part of a step
    // transformed all Cg channels of it again. Whole steps only while they spread
    // evenly over the threads (the busiest thread at most 10% above the mean) and,
    // for weights above kOneThreadWeightBytes, the shared schedule does not apply
    // (below); otherwise the layer is cut by units into one job per thread, each job then
    // transforming at most one step its neighbour also transforms (conv_bench
    // 14x14x256 on 4 threads; figures in bench/notes/conv_winograd.md).
    s.batchSteps = p.batch * s.steps;
    const bool shareSteps = !p.depthwise && s.ocBlocks > 1 && s.vChannels >= p.cg &&
                            s.maxJobs > 1 && s.batchSteps >= threads;
    s.wholeSteps = shareSteps && spreadsEvenly(s.batchSteps, threads);
    s.wholeStepJobs = std::min(s.maxJobs, s.batchSteps);
    s.stepJobs = shareSteps ? std::min<int64_t>(s.maxJobs, threads) : s.maxJobs;
    sizeShared(p, threads, s);
    // Whole steps give way to the shared schedule where it applies and the weights
    // exceed kOneThreadWeightBytes: every whole-step job reads all the weights, from
    // memory at that size, where the shared products read a share of them. Smaller
    // weights, read from L3, keep whole steps (one step a thread). Case: nodra_run --profile of
    // large_kernel_block's 28x28 5x5 64 -> 128 layer (BlockWinograd, 256 -> 128 stacked, 4.5 MiB)
    // against ResNet-50's 28x28x128 layers (2.25 MiB) on 4 threads.
    const int64_t weightBytes =
        static_cast<int64_t>(p.m) * p.cg * s.elements * static_cast<int64_t>(sizeof(float));
    if (s.shared && weightBytes > kOneThreadWeightBytes) s.wholeSteps = false;
    return s;
}

// The rows in order of preference; each rule says where the row's plan can run.
// Selection takes the first row whose rule holds: whole steps where they spread
// evenly (and, for weights that leave L3, the shared schedule does not apply), else
// the shared schedule where it applies (by elements first), else the step runs, else
// the steps. A later row whose rule holds as well runs there when forced (the steps
// on every layer of group 1, the shared products by output-channel block where those
// by elements apply).
const WinogradFormTable& winogradForms() {
    static const WinogradFormTable table = {
        {"depthwise", depthwiseApplies, WinogradForm::Depthwise, WinogradForm::Depthwise},
        {"whole-steps", wholeStepsApplies, WinogradForm::WholeSteps, WinogradForm::WholeSteps},
        {"shared-by-elements", sharedByElementsApplies, WinogradForm::SharedByElements,
         WinogradForm::SharedByElements},
        {"shared", sharedApplies, WinogradForm::Shared, WinogradForm::Shared},
        {"step-runs", stepRunsApplies, WinogradForm::StepRuns, WinogradForm::StepRuns},
        {"steps", stepsApplies, WinogradForm::Steps, WinogradForm::Steps},
    };
    return table;
}

}  // namespace nodra::core::simd
