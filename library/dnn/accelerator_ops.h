// Expansions of the list of per-operator operations (accelerator_ops.def): the
// interface's declarations with their default answers, the override declarations of
// a module, a plug-in's overrides group by group (with forwarders for the operations
// it serves through shared members) and the counts that tie the expansions to the
// list.
#pragma once

#include "dnn/accelerator_ops.def"

#define NODRA_DNN_PP_CAT(a, b) NODRA_DNN_PP_CAT_(a, b)
#define NODRA_DNN_PP_CAT_(a, b) a##b
#define NODRA_DNN_PP_SECOND(a, b, ...) b
// 1 when the argument expands to "~, 1", else 0.
#define NODRA_DNN_PP_PROBE(...) NODRA_DNN_PP_SECOND(__VA_ARGS__, 0, ~)
#define NODRA_DNN_PP_IF_0(...)
#define NODRA_DNN_PP_IF_1(...) __VA_ARGS__
#define NODRA_DNN_PP_IF(condition) NODRA_DNN_PP_CAT(NODRA_DNN_PP_IF_, condition)
#define NODRA_DNN_PP_FIRST(a, ...) a
#define NODRA_DNN_PP_REST(a, ...) __VA_ARGS__

// Group equality: NODRA_DNN_SAME_<A>_<B> is defined only for A == B.
#define NODRA_DNN_SAME_ACTIVATION_ARGS_ACTIVATION_ARGS ~, 1
#define NODRA_DNN_SAME_ACTIVATION_ACTIVATION ~, 1
#define NODRA_DNN_SAME_CONVOLUTION_CONVOLUTION ~, 1
#define NODRA_DNN_SAME_POOLING_POOLING ~, 1
#define NODRA_DNN_SAME_GATHER_GATHER ~, 1
#define NODRA_DNN_SAME_GATHER_ELEMENTS_GATHER_ELEMENTS ~, 1
#define NODRA_DNN_SAME_GATHER_ND_GATHER_ND ~, 1
#define NODRA_DNN_SAME_SCATTER_ND_SCATTER_ND ~, 1
#define NODRA_DNN_SAME_SCATTER_ELEMENTS_SCATTER_ELEMENTS ~, 1
#define NODRA_DNN_SAME_SLICE_SLICE ~, 1
#define NODRA_DNN_SAME_SPLIT_SPLIT ~, 1
#define NODRA_DNN_SAME_PAD_PAD ~, 1
#define NODRA_DNN_SAME_ELTWISE_ELTWISE ~, 1
#define NODRA_DNN_SAME_SOFTMAX_SOFTMAX ~, 1
#define NODRA_DNN_SAME_TRANSPOSE_TRANSPOSE ~, 1
#define NODRA_DNN_SAME_WHERE_WHERE ~, 1
#define NODRA_DNN_SAME_EXPAND_EXPAND ~, 1
#define NODRA_DNN_SAME_GEMM_GEMM ~, 1
#define NODRA_DNN_SAME_REDUCE_REDUCE ~, 1
#define NODRA_DNN_SAME_CAST_CAST ~, 1
#define NODRA_DNN_SAME_CONCAT_CONCAT ~, 1
#define NODRA_DNN_SAME_INSTANCE_NORMALIZATION_INSTANCE_NORMALIZATION ~, 1
#define NODRA_DNN_SAME_LAYER_NORMALIZATION_LAYER_NORMALIZATION ~, 1
#define NODRA_DNN_SAME_RESIZE_RESIZE ~, 1
#define NODRA_DNN_SAME_BATCH_NORMALIZATION_BATCH_NORMALIZATION ~, 1
#define NODRA_DNN_SAME_INNER_PRODUCT_INNER_PRODUCT ~, 1
#define NODRA_DNN_SAME_DEPTH_TO_SPACE_DEPTH_TO_SPACE ~, 1
#define NODRA_DNN_SAME_SPACE_TO_DEPTH_SPACE_TO_DEPTH ~, 1
#define NODRA_DNN_SAME_GRID_SAMPLE_GRID_SAMPLE ~, 1
#define NODRA_DNN_SAME_DECONVOLUTION_DECONVOLUTION ~, 1
#define NODRA_DNN_SAME_ATTENTION_ATTENTION ~, 1
#define NODRA_DNN_SAME_TRANSPOSE_ATTENTION_TRANSPOSE_ATTENTION ~, 1
#define NODRA_DNN_SAME_NORMALIZATION_NORMALIZATION ~, 1
#define NODRA_DNN_SAME_SCALE_SCALE ~, 1
#define NODRA_DNN_SAME_RMS_NORMALIZATION_RMS_NORMALIZATION ~, 1
#define NODRA_DNN_SAME_LSTM_LSTM ~, 1
#define NODRA_DNN_SAME_RANDOM_RANDOM ~, 1
#define NODRA_DNN_IN_GROUP(wanted, group) NODRA_DNN_IN_GROUP_(wanted, group)
#define NODRA_DNN_IN_GROUP_(wanted, group) NODRA_DNN_PP_PROBE(NODRA_DNN_SAME_##wanted##_##group)

// Counts: every operation, and the operations of one group.
#define NODRA_DNN_COUNT_OP(X, group, kind, result, name, params, args, answer) +1
#define NODRA_DNN_COUNT_IN_GROUP(wanted, group, kind, result, name, params, args, answer) \
    +NODRA_DNN_IN_GROUP(wanted, group)
#define NODRA_DNN_GROUP_SIZE(group) (0 NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_COUNT_IN_GROUP, group))
#define NODRA_DNN_ADD_GROUP_SIZE(group) +NODRA_DNN_GROUP_SIZE(group)

namespace nodra::dnn {
// The number of per-operator operations; every entry belongs to exactly one listed
// group, so the group-by-group expansions of a plug-in cover the list.
constexpr int kDnnAcceleratorOpCount = 0 NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_COUNT_OP, ~);
static_assert(0 NODRA_DNN_ACCELERATOR_GROUPS(NODRA_DNN_ADD_GROUP_SIZE) == kDnnAcceleratorOpCount,
              "an entry of accelerator_ops.def names a group that is not listed");
}  // namespace nodra::dnn

// The interface: a virtual operation with its default answer.
#define NODRA_DNN_DECLARE_VIRTUAL(X, group, kind, result, name, params, args, answer) \
    virtual result name params { return answer; }
// A module overriding every operation of the list.
#define NODRA_DNN_DECLARE_OVERRIDE(X, group, kind, result, name, params, args, answer) \
    result name params override;
// +1 per operation that is a member of class X (taking its address fails to compile
// for a missing or overloaded name).
#define NODRA_DNN_COUNT_MEMBER(X, group, kind, result, name, params, args, answer) \
    +(sizeof(&X::name) > 0)

// A plug-in's override declarations of one group, inside its class.
#define NODRA_DNN_GROUP_OVERRIDES(group)                                             \
    static_assert(NODRA_DNN_GROUP_SIZE(group) > 0, "no operation in group " #group); \
    NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_OVERRIDE_IN_GROUP, group)
#define NODRA_DNN_OVERRIDE_IN_GROUP(wanted, group, kind, result, name, params, args, answer) \
    NODRA_DNN_PP_IF(NODRA_DNN_IN_GROUP(wanted, group))(result name params override;)

// The same, with the group's update operations forwarded to the member `update` and
// its run operations to the member `run`, each called with the operation's arguments;
// NODRA_DNN_GROUP_FORWARDING_UPDATE forwards the updates only.
#define NODRA_DNN_GROUP_FORWARDING(group, update, run)                               \
    static_assert(NODRA_DNN_GROUP_SIZE(group) > 0, "no operation in group " #group); \
    NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_FORWARD_IN_GROUP, (group, BOTH, update, run))
#define NODRA_DNN_GROUP_FORWARDING_UPDATE(group, update)                             \
    static_assert(NODRA_DNN_GROUP_SIZE(group) > 0, "no operation in group " #group); \
    NODRA_DNN_ACCELERATOR_OPS(NODRA_DNN_FORWARD_IN_GROUP, (group, UPDATE, update, ~))
#define NODRA_DNN_FORWARD_IN_GROUP(X, group, kind, result, name, params, args, answer) \
    NODRA_DNN_PP_IF(NODRA_DNN_IN_GROUP(NODRA_DNN_PP_FIRST X, group))                   \
    (NODRA_DNN_FORWARD_KIND((NODRA_DNN_PP_REST X), kind, result, name, params, args))
#define NODRA_DNN_FORWARD_KIND(targets, kind, result, name, params, args) \
    NODRA_DNN_FORWARD_KIND_(NODRA_DNN_PP_FIRST targets, targets, kind, result, name, params, args)
#define NODRA_DNN_FORWARD_KIND_(mode, targets, kind, result, name, params, args) \
    NODRA_DNN_FORWARD_KIND__(mode, targets, kind, result, name, params, args)
#define NODRA_DNN_FORWARD_KIND__(mode, targets, kind, result, name, params, args) \
    NODRA_DNN_FORWARD_##mode##_##kind(targets, result, name, params, args)
#define NODRA_DNN_FORWARD_TARGET_UPDATE(mode, update, run) update
#define NODRA_DNN_FORWARD_TARGET_RUN(mode, update, run) run
#define NODRA_DNN_FORWARD_BODY(target, result, name, params, args) \
    result name params override { return target args; }
#define NODRA_DNN_FORWARD_DECLARATION(targets, result, name, params, args) \
    result name params override;
#define NODRA_DNN_FORWARD_BOTH_SUPPORT NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_BOTH_CREATE NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_BOTH_OTHER NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_BOTH_UPDATE(targets, result, name, params, args) \
    NODRA_DNN_FORWARD_BODY(NODRA_DNN_FORWARD_TARGET_UPDATE targets, result, name, params, args)
#define NODRA_DNN_FORWARD_BOTH_RUN(targets, result, name, params, args) \
    NODRA_DNN_FORWARD_BODY(NODRA_DNN_FORWARD_TARGET_RUN targets, result, name, params, args)
#define NODRA_DNN_FORWARD_UPDATE_SUPPORT NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_UPDATE_CREATE NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_UPDATE_OTHER NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_UPDATE_RUN NODRA_DNN_FORWARD_DECLARATION
#define NODRA_DNN_FORWARD_UPDATE_UPDATE NODRA_DNN_FORWARD_BOTH_UPDATE
