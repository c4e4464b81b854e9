// What the Winograd convolution hands its instruction-set cores.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;
class ActivationWithPos;

// Packed weights: M x Cg records of 16 floats (U row-major), output channel outer.
// Packed bias: M floats (zeros without a bias). Units: u = (n x steps + s) x
// ocBlocks + j, step s covering tiles s x lanes .. s x lanes + lanes - 1 of batch
// item n, j the output-channel block; the depthwise form has one channel per block
// and numbers u = (n x M + j) x steps + s. V areas hold channel c at c x vStride floats
// (16 rows of lanes floats). Work buffer: V area vChannels x vStride floats, then
// the products ocBlock x 16 x lanes floats, then the staging ocBlock x 4 x lanes floats, then
// (cores whose laneGroup is above 0) the lane accumulators: ceil(ocBlock / laneGroup) x 16 x lanes
// x laneGroup floats. Jobs that take runs of steps (stepGroup above 1) hold stepGroup
// V areas and stepGroup lane accumulator areas instead of one.
//
// Shared schedule (group 1): sharedV holds V of every input channel for every step
// of batch item sharedItem, step s, channel c at (s x cg + c) x vStride
// floats (the V area's layout). A fill job (fillShared true) takes units u = s x
// chunks + k, chunk k the input channels k x icBlock onwards, and writes their V
// there; it needs no work buffer.
// A product job (fillShared false) reads V there instead of transforming it and
// numbers its units channel-major, u = (n x ocBlocks + j) x stepRuns + r, unit r
// covering the steps r x stepGroup onwards (stepRuns = ceil(steps / stepGroup)),
// so that a job runs every step of one output-channel block before the next (its
// ocBlock and ocBlocks are the product pass's: the step schedule's block, or a
// smaller multiple of laneGroup so that the pool gets a unit for each of its jobs). Its
// work buffer: the products ocBlock x 16 x lanes floats, the staging ocBlock x 4 x
// lanes floats, then (laneGroup above 0) stepGroup lane accumulator areas of
// ceil(ocBlock / laneGroup) x 16 x lanes x laneGroup floats each.
//
// Shared schedule by elements (cores with laneGroup above 0, sharedAcc not null):
// sharedAcc holds the sums of every step and output channel of batch item
// sharedItem, step s, lane group g, element e at ((s x groups + g) x elements +
// e) x lanes x laneGroup floats (groups = ceil(M / laneGroup); a lane
// accumulator area per step). A product job (fillShared and storeShared false)
// takes units u = b x parts + q: the elements 2b and 2b + 1 of lane groups q x
// unitGroups onwards (up to unitGroups of them; parts = ceil(groups /
// unitGroups)), over every input channel and every step; it needs no work buffer. A store job
// (storeShared true) takes units u = j x steps + s, output-channel block j (its ocBlock, a multiple
// of laneGroup, and ocBlocks) of step s, puts its sums back per channel and runs the output
// transform; work buffer: the products ocBlock x elements x lanes floats, then the staging ocBlock
// x K x K x lanes floats. Each sum runs over the input channels in the order the product jobs by
// output-channel block take, so either form gives the same bits.
//
// Lane weights (group 1, cores with laneGroup above 0): the same U regrouped so
// that laneGroup output channels fill the lanes: group g (channels laneGroup x g
// onwards, zeros past M) at g x 16 x Cg x laneGroup floats, element e at
// e x Cg x laneGroup within it, input channel c at c x laneGroup, channel lane l
// last (the input channels of one element are consecutive).
// Unit weights (the shared schedule by elements): the lane weights of 16 (or 36)
// elements in the order the product units read them, unit after unit (u = b x parts
// + q: the E = kWinogradUnitElements elements E x b onwards of the `count` lane
// groups q x unitGroups onwards), within a unit input-channel block after block
// (icBlock channels, the last maybe fewer), within a block lane group, then
// element, then input channel, channel lane l last. A unit's weights start at
// (b x groups + q x unitGroups) x E x Cg x laneGroup floats, its block of channels
// ic0 .. ic0 + n - 1 at ic0 x count x E x laneGroup within them, lane group g of the
// unit and element e of the pair at (g x E + e) x n x laneGroup within that, so that
// the units of a job read one run of memory from its first float to its last.
struct WinogradJob {
    int32_t lanes;  // tiles per step: the core's vector width
    // Output tile side: 2 (F(2x2, 3x3), 16 elements), or 4 (F(4x4, 3x3), 36
    // elements: cores with lane products, group 1, no per-position activation).
    // With 4 every "16" of the layouts below reads 36 (elements) and the staging
    // holds ocBlock x 16 x lanes floats (K x K outputs per tile).
    int32_t tile;
    bool depthwise;
    int32_t m, cg, ocBlock, ocBlocks, icBlock;
    int32_t vChannels;  // input channels the V area holds: icBlock, or cg to keep
                        // a step's V across its output-channel blocks
    int32_t vStride;    // floats from one input channel's V to the next's: 16 x lanes,
                        // plus a cache line with lane products
    int32_t padTop, padLeft;
    int64_t h, w, outH, outW, tilesW, tiles, steps;
    // Above 0: the input channels are blocks of blockChannels shifted views of the
    // first blockChannels input planes (h x w each), BlockWinograd's stacked channels
    // read in place: channel k reads plane k % blockChannels, its windows moved by
    // 3 (b / blockCols) - blockPadTop rows and 3 (b % blockCols) - blockPadLeft
    // columns for block b = k / blockChannels, zeros outside the plane.
    int32_t blockChannels, blockCols, blockPadTop, blockPadLeft;
    int64_t inBatch, inChannel, outBatch, outChannel;
    const float* input;
    float* output;
    const float* weights;
    const float* laneWeights;  // null: the core multiplies from `weights`
    const float* bias;
    const ActivationNormal* normal;
    const ActivationWithPos* positional;
    const float* addend;  // null: no addend
    int64_t addBatch, addChannel, addRow;  // 0 where broadcast
    float* sharedV;                        // null: every job transforms its own input windows
    int64_t sharedItem;
    bool fillShared;
    bool fetchSharedV;  // product jobs request the shared V ahead (it is in other cores' caches)
    float* sharedAcc;   // null: product jobs own output-channel blocks (see above)
    // Above 0 (the schedule by elements): sharedV holds V by pairs of elements
    // instead of V areas, the elements 2b and 2b + 1 of step s and channel c at b x
    // vPairStride + (s x cg + c) x 2 x lanes floats (vPairStride = steps x cg x 2 x
    // lanes), so that the lines a product unit reads follow one another.
    int64_t vPairStride;
    bool storeShared;
    int32_t unitGroups;        // lane groups per product unit of the schedule by elements
    const float* unitWeights;  // their weights (see above)
    // Shared product jobs: steps per pass over a block's weights. Step schedule
    // with one output-channel block and lane weights: steps per run (at most
    // kWinogradMaxStepRun; 1 takes the steps one at a time).
    int32_t stepGroup;
    // A pool's round: the output stores make the level's write requests.
    bool requestWrites;
};

// The longest run of steps a job of the step schedule takes per pass over the weights.
constexpr int32_t kWinogradMaxStepRun = 4;

// The elements of a product unit of the shared schedule by elements.
constexpr int32_t kWinogradUnitElements = 2;

#define NODRA_WINOGRAD_CORE_FUNCTIONS          \
    constexpr int32_t kLanes = LANES;          \
    constexpr int32_t kLaneGroup = LANE_GROUP; \
    void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work);

namespace winograd_nosimd {
#define LANES 4
#define LANE_GROUP 0
NODRA_WINOGRAD_CORE_FUNCTIONS
#undef LANES
#undef LANE_GROUP
}  // namespace winograd_nosimd
namespace winograd_sse2 {
#define LANES 4
#define LANE_GROUP 0
NODRA_WINOGRAD_CORE_FUNCTIONS
#undef LANES
#undef LANE_GROUP
}  // namespace winograd_sse2
namespace winograd_avx2 {
#define LANES 8
#define LANE_GROUP 16
NODRA_WINOGRAD_CORE_FUNCTIONS
#undef LANES
#undef LANE_GROUP
}  // namespace winograd_avx2
namespace winograd_avx512 {
#define LANES 16
#define LANE_GROUP 32
NODRA_WINOGRAD_CORE_FUNCTIONS
#undef LANES
#undef LANE_GROUP
}  // namespace winograd_avx512

#undef NODRA_WINOGRAD_CORE_FUNCTIONS

}  // namespace nodra::core::simd
