#include "core/graph/fuse/fusion_driver.h"

#include <string>

#include "core/graph/fuse/attention_fuser.h"
#include "core/graph/fuse/bn_act_fuser.h"
#include "core/graph/fuse/bn_conv_fuser.h"
#include "core/graph/fuse/caffe_bn_scale_fuser.h"
#include "core/graph/fuse/channel_shuffle_fuser.h"
#include "core/graph/fuse/conv_act_fuser.h"
#include "core/graph/fuse/conv_add_const_fuser.h"
#include "core/graph/fuse/conv_add_variable_fuser.h"
#include "core/graph/fuse/conv_bn_fuser.h"
#include "core/graph/fuse/conv_mul_fuser.h"
#include "core/graph/fuse/conv_parallel_add_fuser.h"
#include "core/graph/fuse/depth_to_space_fuser.h"
#include "core/graph/fuse/gelu_fuser.h"
#include "core/graph/fuse/gemm_act_fuser.h"
#include "core/graph/fuse/hard_sigmoid_fuser.h"
#include "core/graph/fuse/hard_swish_fuser.h"
#include "core/graph/fuse/layer_norm_fuser.h"
#include "core/graph/fuse/matmul_add_fuser.h"
#include "core/graph/fuse/matmul_mul_fuser.h"
#include "core/graph/fuse/min_max_fuser.h"
#include "core/graph/fuse/mish_fuser.h"
#include "core/graph/fuse/nested_cast_fuser.h"
#include "core/graph/fuse/pad_conv_fuser.h"
#include "core/graph/fuse/pad_pool_fuser.h"
#include "core/graph/fuse/pow_to_mul_replacer.h"
#include "core/graph/fuse/reduce_any_fuser.h"
#include "core/graph/fuse/reduce_l1_fuser.h"
#include "core/graph/fuse/rms_norm_fuser.h"
#include "core/graph/fuse/same_input_eltwise_fuser.h"
#include "core/graph/fuse/swish_fuser.h"
#include "core/graph/fuse/transpose_matmul_fuser.h"
#include "core/graph/fuse/unsqueeze_gather_fuser.h"
#include "core/graph/fuse/useless_cast_fuser.h"
#include "core/graph/fuse/useless_eltwise_fuser.h"
#include "core/graph/fuse/useless_pad_fuser.h"
#include "core/graph/graph.h"
#include "util/global_logger.h"

namespace nodra::core::fuse {

const std::vector<FuserFactory>& defaultFusionPasses() {
    // One row per pass, in application order. Foldings into a convolution's weight
    // and bias (ConvMul, ConvAddConst, ConvParallelAdd) run before the
    // batch-normalization fold and the fusions of an activation or a residual
    // addition within a sweep; BnActFuser comes after the batch-normalization folds,
    // which refuse a normalization that holds an activation, and BnConvFuser after
    // it, moving a normalization with its activation into the 1x1 layer that reads it.
    static const std::vector<FuserFactory> passes = {
        makeFuser<NestedCastFuser>,
        makeFuser<UselessCastFuser>,
        makeFuser<PowToMulReplacer>,
        makeFuser<SameInputEltwiseFuser>,
        makeFuser<UselessPadFuser>,
        makeFuser<UselessEltwiseFuser>,
        makeFuser<PadConvFuser>,
        makeFuser<ConvMulFuser>,
        makeFuser<ConvAddConstFuser>,
        makeFuser<ConvParallelAddFuser>,
        makeFuser<CaffeBnScaleFuser>,
        makeFuser<PadPoolFuser>,
        makeFuser<MinMaxFuser>,
        makeFuser<DepthToSpaceFuser>,
        makeFuser<ChannelShuffleFuser>,
        makeFuser<UnsqueezeGatherFuser>,
        makeFuser<ReduceAnyFuser>,
        makeFuser<ReduceL1Fuser>,
        makeFuser<GeluFuser>,
        makeFuser<HardSigmoidFuser>,
        makeFuser<SwishFuser>,
        makeFuser<HardSwishFuser>,
        makeFuser<MishFuser>,
        makeFuser<ConvBnFuser>,
        makeFuser<ConvActFuser>,
        makeFuser<GemmActFuser>,
        makeFuser<BnActFuser>,
        makeFuser<BnConvFuser>,
        makeFuser<ConvAddVariableFuser>,
        makeFuser<TransposeMatmulFuser>,
        makeFuser<MatmulMulFuser>,
        makeFuser<LayerNormFuser>,
        makeFuser<AttentionFuser>,
        makeFuser<AttentionSliceFuser>,
        makeFuser<MatmulAddFuser>,
        makeFuser<MatmulResidualFuser>,
        makeFuser<RootMeanSquareNormalizationFuser>,
    };
    return passes;
}

size_t runFusionPasses(Graph& graph, std::weak_ptr<NodraInstance> context,
                       const LayerSkipPredicate& skip, const std::vector<FuserFactory>& passes,
                       const FusionLimits& limits) {
    (void)util::getGlobalLogger();
    std::vector<std::unique_ptr<LayerFuser>> fusers;
    fusers.reserve(passes.size());
    for (const FuserFactory& make : passes) fusers.push_back(make(graph, context));

    auto& table = graph.getLayerManager().layersByName();
    size_t sweeps = 0;
    bool changed = true;
    while (changed && sweeps < limits.maxSweeps) {
        changed = false;
        ++sweeps;
        for (const std::unique_ptr<LayerFuser>& fuser : fusers) {
            // The walk follows a snapshot of the table's names: passes add and remove
            // entries while it runs. Layers added by a pass are offered from the next
            // walk on; removed ones are passed over.
            std::vector<std::string> names;
            names.reserve(table.size());
            for (const auto& entry : table) names.push_back(entry.first);
            for (const std::string& name : names) {
                for (size_t repeats = 0; repeats < limits.maxRepeatsPerLayer; ++repeats) {
                    auto found = table.find(name);
                    if (found == table.end() || !found->second) break;
                    std::shared_ptr<LayerBase> layer = found->second;
                    if (skip && skip(layer)) break;
                    if (!fuser->fuse(layer)) break;
                    changed = true;
                }
            }
        }
    }
    return sweeps;
}

}  // namespace nodra::core::fuse
