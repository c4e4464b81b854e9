// The kernel choice and records of runtime/transpose.h.
#include "dnn/cuda/runtime/transpose.h"

#include "dnn/cuda/kernels/transpose.h"

namespace nodra::dnn::cuda {

namespace {
// Plans a four-axis permutation as strides and counts, then launches one of two kernels from that
// plan. Planning depends on the extents and perm alone; the buffers come in at launch. Strides
// count elements, innermost axis first: extents 4, 3, 2, 5 give 1, 4, 12, 24.
kernels::TransposeStrides denseStrides(const std::array<uint64_t, 4>& extents) {
    return {{1, extents[0], extents[0] * extents[1], extents[0] * extents[1] * extents[2]}};
}
}  // namespace

TransposePlan planTranspose(const std::array<uint32_t, 4>& extents,
                            const std::array<uint32_t, 4>& perm) {
    TransposePlan plan{};
    std::array<uint64_t, 4> in{}, out{};
    for (int k = 0; k < 4; ++k) in[k] = extents[k];
    for (int k = 0; k < 4; ++k) out[k] = in[perm[k]];
    plan.count = in[0] * in[1] * in[2] * in[3];
    const kernels::TransposeStrides inStrides = denseStrides(in);
    const kernels::TransposeStrides outStrides = denseStrides(out);
    plan.tiled = perm[0] != 0;
    if (!plan.tiled) {
        // With extents 4, 3, 2, 5 and perm 0, 2, 1, 3 the source strides are 1, 12, 4, 24.
        for (int k = 0; k < 4; ++k) plan.source.axis[k] = inStrides.axis[perm[k]];
        plan.strides = outStrides;
        return plan;
    }
    // Finds the output axis that runs along input axis 0; the search ends because perm is a
    // permutation and perm[0] is not 0.
    int j = 1;
    while (perm[j] != 0) ++j;
    // The output axes other than 0 and j, ascending: j = 2 leaves 1 and 3.
    const int o0 = j == 1 ? 2 : 1;
    const int o1 = j == 3 ? 2 : 3;
    kernels::TransposeTiles& t = plan.tiles;
    t.extentO0 = out[o0];
    t.extentU = out[j];
    t.extentV = out[0];
    const uint64_t edge = kernels::kTransposeTileEdge;
    // Both quotients round up to count partial tiles: at an edge of 16, extents 20 and 40 give 2 *
    // 3 = 6.
    t.tilesPerSlice = (t.extentU + edge - 1) / edge * ((t.extentV + edge - 1) / edge);
    t.blocks = plan.count == 0 ? 0 : t.tilesPerSlice * out[o0] * out[o1];
    t.source = {{1, inStrides.axis[perm[0]], inStrides.axis[perm[o0]], inStrides.axis[perm[o1]]}};
    t.output = {{outStrides.axis[j], 1, outStrides.axis[o0], outStrides.axis[o1]}};
    return plan;
}

namespace {
template <typename E>
int run(const TransposePlan& plan, const E* input, E* output) {
    if (plan.tiled) return kernels::launchTransposeBlockForward(input, output, plan.tiles);
    return kernels::launchTransposeForward(plan.count, input, output, plan.source, plan.strides);
}
}  // namespace

int runTranspose(const TransposePlan& plan, const float* input, float* output) {
    return run(plan, input, output);
}
int runTranspose(const TransposePlan& plan, const __half* input, __half* output) {
    return run(plan, input, output);
}

}  // namespace nodra::dnn::cuda
