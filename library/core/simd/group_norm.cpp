/*
 * Normalizes each (sample, group) block of a float32 tensor with its own mean and variance. A
 * factory picks a core tag, which binds a statistics function and an output function at compile
 * time, and wraps it in GroupNormLogic. Its run checks all shapes and types first, then stores the
 * block geometry in members and spreads block numbers over the thread pool, or over the calling
 * thread when there is none. The workers just read those members, which is why one object can
 * serve one run at a time. Each block is finished in two passes, statistics and then output.
 */
#include "core/simd/group_norm.h"

#include <limits>
#include <utility>

#include "core/base/kernel_context.h"
#include "core/simd/group_norm_kernels.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

using util::exceptions::NodraInternalLogicError;

GroupNorm::~GroupNorm() = default;

namespace {

// Core tags: the statistics and output functions of one instruction set and
// statistics precision.
struct GroupNormAVX2_I32F_E32F {
    // The text getCoreName returns, so it has to stay in step with the tag.
    static constexpr const char* name = "GroupNormAVX2_I32F_E32F";
    static constexpr auto stats = &group_norm_avx2::statsFloat;
    static constexpr auto normalize = &group_norm_avx2::normalize;
};
struct GroupNormAVX2_I64F_E32F {
    static constexpr const char* name = "GroupNormAVX2_I64F_E32F";
    // Only the gathering of statistics differs from the float32 tag. Both precisions deliver a
    // GroupNormStats, so the output function is the same one.
    static constexpr auto stats = &group_norm_avx2::statsDouble;
    static constexpr auto normalize = &group_norm_avx2::normalize;
};
struct GroupNormSSE2_I32F_E32F {
    static constexpr const char* name = "GroupNormSSE2_I32F_E32F";
    static constexpr auto stats = &group_norm_sse2::statsFloat;
    static constexpr auto normalize = &group_norm_sse2::normalize;
};
struct GroupNormSSE2_I64F_E32F {
    static constexpr const char* name = "GroupNormSSE2_I64F_E32F";
    static constexpr auto stats = &group_norm_sse2::statsDouble;
    static constexpr auto normalize = &group_norm_sse2::normalize;
};
// Declared without a body, so a statistics type other than the two specializations below fails to
// compile.
template <typename Statistics>
struct GroupNormNOSIMD;
template <>
struct GroupNormNOSIMD<float> {
    static constexpr const char* name = "GroupNormNOSIMD<float>";
    static constexpr auto stats = &group_norm_nosimd::statsFloat;
    static constexpr auto normalize = &group_norm_nosimd::normalize;
};
template <>
struct GroupNormNOSIMD<double> {
    static constexpr const char* name = "GroupNormNOSIMD<double>";
    static constexpr auto stats = &group_norm_nosimd::statsDouble;
    static constexpr auto normalize = &group_norm_nosimd::normalize;
};

void checkFloat(const core::ConstTensor& tensor, const char* what) {
    if (tensor.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError(util::concatMessage(
            "GroupNorm: the ", what, " is ", util::datatypeName(tensor.getDatatype()),
            ", not float32."));
    }
}

// Extra values are accepted and ignored; only a shortage raises, since the normalizers index scale
// and bias without further checks.
void checkParameterCount(const core::ConstTensor& tensor, const char* what,
                         uint64_t needed) {
    const uint64_t count = tensor.getShape().elementCount();
    if (count < needed) {
        throw NodraInternalLogicError(util::concatMessage(
            "GroupNorm: the ", what, " holds ", count, " values, ", needed, " needed."));
    }
}

template <typename Core>
class GroupNormLogic final : public GroupNorm {
public:
    // groups must be at least 1, because run and the normalizers divide by it; the factories check
    // this before constructing.
    GroupNormLogic(KernelContext context, float epsilon, int32_t groups, bool perChannel)
        : context_(std::move(context)), epsilon_(epsilon), groups_(groups),
          perChannel_(perChannel) {}

    void run(core::Tensor& output, const core::ConstTensor& input,
             const core::ConstTensor& scale, const core::ConstTensor& bias) override;
    const char* getCoreName() const override { return Core::name; }

private:
    // Group instances [begin, end), with scale and bias per group or per channel.
    void normalizePerGroup(float* y, const float* x, const float* scale, const float* bias,
                           int32_t begin, int32_t end) const;
    void normalizePerChannel(float* y, const float* x, const float* scale, const float* bias,
                             int32_t begin, int32_t end) const;

    // Kept for the object's lifetime and asked for the thread pool anew on each run.
    KernelContext context_;
    float epsilon_ = 1e-5f;
    int32_t groups_ = 1;
    bool perChannel_ = false;
    // The four members from here on are derived from the input shape by each run and mean nothing
    // before the first one. They are written before the work is spread and stay constant while it
    // runs.
    uint64_t spatial_ = 0;
    uint64_t groupSize_ = 0;
    int32_t count_ = 0;
    int32_t channelsPerGroup_ = 0;
};

template <typename Core>
void GroupNormLogic<Core>::run(core::Tensor& output, const core::ConstTensor& input,
                               const core::ConstTensor& scale,
                               const core::ConstTensor& bias) {
    const Shape& shape = input.getShape();
    // The channel dimension is read before the batch dimension, so an input of rank 0 or 1 raises
    // here, ahead of the other checks.
    const uint32_t channels = shape.dim(1);  // rank below 2: "Axis is out of range."
    const uint32_t batch = shape.dim(0);
    checkFloat(input, "input");
    checkFloat(output, "output");
    checkFloat(scale, "scale");
    checkFloat(bias, "bias");
    const uint64_t elements = shape.elementCount();
    if (output.getShape().elementCount() != elements) {
        throw NodraInternalLogicError(util::concatMessage(
            "GroupNorm: the output holds ", output.getShape().elementCount(),
            " elements, the input ", elements, "."));
    }
    // The cast keeps the value, as groups_ is at least 1, and makes the remainder below an
    // unsigned operation.
    const auto groups = static_cast<uint32_t>(groups_);
    if (channels % groups != 0) {
        throw NodraInternalLogicError(util::concatMessage(
            "GroupNorm: ", channels, " channels cannot be split into ", groups_, " groups."));
    }
    const uint64_t parameters = perChannel_ ? channels : groups;
    checkParameterCount(scale, "scale", parameters);
    checkParameterCount(bias, "bias", parameters);
    // The product is formed in 64 bits: a batch of 65536 with 65536 groups gives 2^32, which would
    // wrap to 0 in 32 bits and slip past the limit. The limit itself exists because block numbers
    // are int32_t.
    const uint64_t instances = static_cast<uint64_t>(batch) * groups;
    if (instances > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw NodraInternalLogicError(util::concatMessage(
            "GroupNorm: ", instances, " group instances, at most 2^31-1 are supported."));
    }

    // For an input of [2, 6, 4, 4] and 3 groups: 2 channels per group, 16 spatial elements, blocks
    // of 32 elements and 6 blocks, which together cover the 192 elements.
    channelsPerGroup_ = static_cast<int32_t>(channels / groups);
    spatial_ = shape.countFrom(2);
    groupSize_ = spatial_ * static_cast<uint64_t>(channelsPerGroup_);
    count_ = static_cast<int32_t>(instances);
    // Placed after the checks, so an empty tensor with a wrong type or size still raises, and
    // before any data pointer is fetched.
    if (elements == 0) return;

    float* y = output.getMutableDataAs<float>();
    const float* x = input.getDataAs<float>();
    const float* s = scale.getDataAs<float>();
    const float* b = bias.getDataAs<float>();
    // Captures the local pointers by reference, so the ranges have to be finished before run
    // returns.
    auto body = [&](int32_t begin, int32_t end) {
        if (perChannel_) {
            normalizePerChannel(y, x, s, b, begin, end);
        } else {
            normalizePerGroup(y, x, s, b, begin, end);
        }
    };
    // The shared pointer is held until the end of run, so the pool cannot be destroyed while the
    // blocks are being worked on.
    const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context_);
    if (pool) {
        util::parallelFor(*pool, 0, count_, 1, body);
    } else {
        body(0, count_);
    }
}

template <typename Core>
void GroupNormLogic<Core>::normalizePerGroup(float* y, const float* x, const float* scale,
                                             const float* bias, int32_t begin,
                                             int32_t end) const {
    const uint64_t length = groupSize_;
    // Blocks are numbered sample by sample, k = sample * groups_ + group, and a range may start in
    // the middle of a sample. With 3 groups, begin = 4 is sample 1, group 1. The counter then
    // wraps at groups_, which saves a division per block.
    int32_t group = begin % groups_;
    for (int32_t k = begin; k < end; ++k) {
        const uint64_t offset = static_cast<uint64_t>(k) * length;
        // The statistics cover the whole block and are complete before its first output element is
        // written.
        const GroupNormStats stats = Core::stats(x + offset, length, epsilon_);
        Core::normalize(y + offset, x + offset, length, stats, scale[group], bias[group]);
        if (++group == groups_) group = 0;
    }
}

template <typename Core>
void GroupNormLogic<Core>::normalizePerChannel(float* y, const float* x, const float* scale,
                                               const float* bias, int32_t begin,
                                               int32_t end) const {
    const uint64_t length = groupSize_;
    const uint64_t spatial = spatial_;
    int32_t group = begin % groups_;
    for (int32_t k = begin; k < end; ++k) {
        const uint64_t offset = static_cast<uint64_t>(k) * length;
        const GroupNormStats stats = Core::stats(x + offset, length, epsilon_);
        // Scale and bias are indexed by the channel's number within the sample: with 2 channels
        // per group, group 2 uses entries 4 and 5, the same ones for each sample.
        const auto firstChannel = static_cast<uint64_t>(group) * channelsPerGroup_;
        for (int32_t j = 0; j < channelsPerGroup_; ++j) {
            const uint64_t c = firstChannel + static_cast<uint64_t>(j);
            const uint64_t at = offset + static_cast<uint64_t>(j) * spatial;
            // All channels of the block share one set of statistics; only scale and bias change.
            // That is why the output pass is split into runs of spatial elements while the
            // statistics pass is not.
            Core::normalize(y + at, x + at, spatial, stats, scale[c], bias[c]);
        }
        if (++group == groups_) group = 0;
    }
}

// Any other stash type selects float32 statistics without an error.
constexpr int32_t kStashFloat64 = 11;

void checkGroups(int32_t groups) {
    if (groups < 1) {
        throw NodraInternalLogicError(
            util::concatMessage("GroupNorm: the group count ", groups, " is below 1."));
    }
}

// A level's factory: the core with float32 statistics, or float64 ones for stash
// type 11.
template <typename FloatCore, typename DoubleCore>
std::shared_ptr<GroupNorm> createLevel(KernelContext context, float epsilon, int32_t groups,
                                       int32_t stashType, bool perChannel) {
    // Repeated here because kernelTable is public and its factories can be called without going
    // through create.
    checkGroups(groups);
    if (stashType == kStashFloat64) {
        return std::make_shared<GroupNormLogic<DoubleCore>>(std::move(context), epsilon, groups,
                                                            perChannel);
    }
    return std::make_shared<GroupNormLogic<FloatCore>>(std::move(context), epsilon, groups,
                                                       perChannel);
}

}  // namespace

// The rows are built on first use. Their factories do not ask whether the processor admits the
// level, so whoever calls one directly must.
const KernelTable<GroupNorm::Factory>& GroupNorm::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX2, &createLevel<GroupNormAVX2_I32F_E32F, GroupNormAVX2_I64F_E32F>},
        {IsaLevel::SSE2, &createLevel<GroupNormSSE2_I32F_E32F, GroupNormSSE2_I64F_E32F>},
        {IsaLevel::NOSIMD, &createLevel<GroupNormNOSIMD<float>, GroupNormNOSIMD<double>>},
    };
    return table;
}

std::shared_ptr<GroupNorm> GroupNorm::create(KernelContext context, float epsilon,
                                             int32_t groups, int32_t stashType,
                                             bool perChannel) {
    checkGroups(groups);
    return createFromTable(kernelTable(), context, epsilon, groups, stashType, perChannel);
}

std::shared_ptr<GroupNorm> GroupNorm::createForLevel(IsaLevel level, KernelContext context,
                                                     float epsilon, int32_t groups,
                                                     int32_t stashType, bool perChannel) {
    // Comes before the level lookup, so a bad group count raises even when the result would have
    // been empty.
    checkGroups(groups);
    const KernelLevel<Factory>* row = findKernelLevel(kernelTable(), level);
    // The null test has to come first for the row to be used below; the admission test keeps a
    // core from being handed out on a processor that does not admit its level.
    if (row == nullptr || !isLevelAdmitted(level)) return nullptr;
    return row->create(std::move(context), epsilon, groups, stashType, perChannel);
}

}  // namespace nodra::core::simd
