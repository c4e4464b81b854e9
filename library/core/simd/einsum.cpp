/*
 * Evaluates an einsum in two stages: the operands and letters are first checked and reduced to a
 * loop plan, then the plan is flattened into raw tables for an instruction-set core. run drives
 * both stages and checks the output tensor between them. The output elements are divided into
 * ranges that may run on several threads, which share the read-only tables and write separate
 * parts of the output. The plan borrows the input data, so the inputs must stay alive until the
 * evaluation has finished.
 */
#include "core/simd/einsum.h"

#include <limits>
#include <utility>

#include "core/base/kernel_context.h"
#include "core/base/tensor.h"
#include "core/simd/einsum_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;

Einsum::~Einsum() = default;

namespace {

// Compile-time description of a core, used as the Core argument of EinsumLogic. lanes must equal
// the kLanes of the operations behind evaluate and may not exceed kEinsumMaxLanes, which sizes the
// scratch.
struct EinsumAVX2 {
    static constexpr const char* name = "EinsumAVX2";
    static constexpr auto evaluate = &einsum_avx2::evaluateRange;
    static constexpr int64_t lanes = 8;
};
struct EinsumSSE2 {
    static constexpr const char* name = "EinsumSSE2";
    static constexpr auto evaluate = &einsum_sse2::evaluateRange;
    static constexpr int64_t lanes = 4;
};
struct EinsumNOSIMD {
    static constexpr const char* name = "EinsumNOSIMD";
    static constexpr auto evaluate = &einsum_nosimd::evaluateRange;
    static constexpr int64_t lanes = 1;
};

template <typename Core>
class EinsumLogic final : public Einsum {
public:
    explicit EinsumLogic(KernelContext context) : context_(std::move(context)) {}

    void compute(const EinsumPlan& plan, float* output) override;
    const char* getCoreName() const override { return Core::name; }

private:
    // Kept for the object's lifetime; the thread pool is looked up in it at every compute, not
    // once at creation.
    KernelContext context_;
};

template <typename Core>
void EinsumLogic<Core>::compute(const EinsumPlan& plan, float* output) {
    // A zero count means some output extent is 0, so there is nothing to write and output is not
    // touched.
    if (plan.outputCount == 0) return;
    // The cores read data[0] before looping over further operands. A default-constructed plan gets
    // this far, since its outputCount is 1.
    if (plan.operands.empty()) {
        throw NodraInternalLogicError("Einsum: the plan has no operand.");
    }
    // The cores number output elements with int64_t, so a larger count would turn negative in the
    // cast below.
    if (plan.outputCount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw NodraInternalLogicError("Einsum: too many output elements.");
    }
    // The flat tables the cores read.
    const size_t operands = plan.operands.size();
    const size_t outLoops = plan.outputLoops.size();
    const size_t sumLoops = plan.sumLoops.size();
    std::vector<const float*> data(operands);
    std::vector<uint64_t> outExtents(outLoops);
    std::vector<uint64_t> sumExtents(sumLoops);
    // Row by operand, column by loop: with 3 output loops, operand 1 and loop 2 meet at index 1 *
    // 3 + 2 = 5. The cores use the same formula.
    std::vector<int64_t> outStrides(operands * outLoops);
    std::vector<int64_t> sumStrides(operands * sumLoops);
    for (size_t i = 0; i < outLoops; ++i) outExtents[i] = plan.outputLoops[i].extent;
    for (size_t s = 0; s < sumLoops; ++s) sumExtents[s] = plan.sumLoops[s].extent;
    for (size_t op = 0; op < operands; ++op) {
        const EinsumOperand& operand = plan.operands[op];
        data[op] = operand.data;
        for (size_t i = 0; i < outLoops; ++i) {
            // at() throws for a letter without a stride, which matters when compute gets a plan
            // that did not come from buildPlan. A negative letter becomes a huge index and throws
            // too.
            outStrides[op * outLoops + i] =
                operand.strides.at(static_cast<size_t>(plan.outputLoops[i].letter));
        }
        for (size_t s = 0; s < sumLoops; ++s) {
            sumStrides[op * sumLoops + s] =
                operand.strides.at(static_cast<size_t>(plan.sumLoops[s].letter));
        }
    }
    // Holds pointers into the vectors above and owns nothing, so those vectors must outlive every
    // call of body.
    const EinsumRange range{data.data(),       static_cast<int64_t>(operands), outExtents.data(),
                            outStrides.data(), static_cast<int64_t>(outLoops), sumExtents.data(),
                            sumStrides.data(), static_cast<int64_t>(sumLoops), plan.sumCount};
    auto body = [&](int64_t first, int64_t last) {
        // Allocated per call, because ranges may run at the same time and each core overwrites its
        // scratch. The size follows the widest core, so it suffices for all three.
        std::vector<int64_t> laneOffsets(operands * kEinsumMaxLanes);
        std::vector<uint64_t> sumIndex(sumLoops);
        std::vector<int64_t> sumOffsets(operands);
        Core::evaluate(range, EinsumScratch{laneOffsets.data(), sumIndex.data(), sumOffsets.data()},
                       output, first, last);
    };
    const auto count = static_cast<int64_t>(plan.outputCount);
    // The shared pointer keeps the pool alive until the loop is done; without a pool the calling
    // thread evaluates the full range.
    const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context_);
    if (pool) {
        // Where the ranges are cut does not change the values: a core starts its groups at first
        // and sums every output element separately.
        util::parallelFor(*pool, int64_t{0}, count, Core::lanes, body);
    } else {
        body(0, count);
    }
}

template <typename Core>
std::shared_ptr<Einsum> createEinsumCore(KernelContext context) {
    return std::make_shared<EinsumLogic<Core>>(std::move(context));
}

}  // namespace

// Example: a 2x3 times a 3x4 matrix with letters 0, 1, 2 of extents 2, 3, 4, axes (0,1) and (1,2),
// and output letters (0,2). With row-major strides the operands get {3,1,0} and {0,4,1}; the
// output loops are 2 and 4, so outputCount is 8, and letter 1 is summed, so sumCount is 3.
EinsumPlan Einsum::buildPlan(const std::vector<const ConstTensor*>& inputs,
                             const std::vector<uint32_t>& letterExtents,
                             const std::vector<std::vector<EinsumAxis>>& inputAxes,
                             const std::vector<int32_t>& outputLetters) {
    const size_t letters = letterExtents.size();
    if (inputs.empty() || inputAxes.size() != inputs.size()) {
        throw NodraInternalLogicError(concatMessage("Einsum: ", inputs.size(), " inputs and ",
                                                    inputAxes.size(), " axis lists."));
    }
    auto checkLetter = [letters](int32_t letter) {
        if (letter < 0 || static_cast<size_t>(letter) >= letters) {
            throw NodraInternalLogicError(
                concatMessage("Einsum: letter ", letter, " of ", letters, " is out of range."));
        }
    };
    EinsumPlan plan;
    plan.operands.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const ConstTensor& input = *inputs[i];
        if (input.getDatatype() != util::kDatatypeFloat32) {
            throw NodraInternalLogicError(concatMessage("Einsum: input ", i, " is ",
                                                        util::datatypeName(input.getDatatype()),
                                                        ", not float32."));
        }
        const Shape& shape = input.getShape();
        const std::vector<EinsumAxis>& axes = inputAxes[i];
        if (axes.size() != shape.rank()) {
            throw NodraInternalLogicError(concatMessage("Einsum: input ", i, " has ", shape.rank(),
                                                        " axes, the plan names ", axes.size(),
                                                        "."));
        }
        EinsumOperand& operand = plan.operands[i];
        operand.data = input.getDataAs<float>();
        // A letter this input lacks keeps stride 0, so stepping that letter reads the same element
        // again.
        operand.strides.assign(letters, 0);
        for (size_t j = 0; j < axes.size(); ++j) {
            checkLetter(axes[j].letter);
            const uint32_t extent = shape.dim(static_cast<int32_t>(j));
            const uint32_t unified = letterExtents[static_cast<size_t>(axes[j].letter)];
            // Every index of the letter must address an element of this axis.
            const bool fits = axes[j].broadcast ? extent == 1 : extent == unified;
            if (!fits) {
                throw NodraInternalLogicError(concatMessage(
                    "Einsum: axis ", j, " of input ", i, " has extent ", extent, ", its letter ",
                    unified, axes[j].broadcast ? " (broadcast)." : "."));
            }
            if (!axes[j].broadcast) {
                // Added, not assigned, for a letter repeated within one input: a 3x3 matrix with
                // strides 3 and 1 gets 4, which visits the diagonal elements 0, 4 and 8.
                operand.strides[static_cast<size_t>(axes[j].letter)] +=
                    static_cast<int64_t>(shape.stride(static_cast<int32_t>(j)));
            }
        }
    }
    // Maps each letter to its output axis; -1 marks a letter to be summed. The same value detects
    // duplicates in the loop below.
    std::vector<int32_t> outputPosition(letters, -1);
    for (size_t k = 0; k < outputLetters.size(); ++k) {
        checkLetter(outputLetters[k]);
        int32_t& position = outputPosition[static_cast<size_t>(outputLetters[k])];
        if (position >= 0) {
            throw NodraInternalLogicError(
                concatMessage("Einsum: output letter ", outputLetters[k], " is given twice."));
        }
        position = static_cast<int32_t>(k);
    }
    plan.outputLoops.resize(outputLetters.size());
    for (size_t l = 0; l < letters; ++l) {
        const EinsumLoop loop{letterExtents[l], static_cast<int32_t>(l)};
        // A reference, so the checked multiplication updates the plan's own count. Both counts
        // start at 1, the right value when there are no loops. A summation extent of 0 makes
        // sumCount 0, and the cores then store 0 for each output.
        uint64_t& count = outputPosition[l] >= 0 ? plan.outputCount : plan.sumCount;
        if (__builtin_mul_overflow(count, loop.extent, &count)) {
            throw NodraInternalLogicError("Einsum: the loop count exceeds 2^64-1.");
        }
        // Output loops go to their axis position, whatever the letter number, while summed letters
        // are appended in ascending order. That order fixes the sequence of additions, and with it
        // the rounding.
        if (outputPosition[l] >= 0) {
            plan.outputLoops[static_cast<size_t>(outputPosition[l])] = loop;
        } else {
            plan.sumLoops.push_back(loop);
        }
    }
    return plan;
}

void Einsum::run(Tensor& output, const std::vector<const ConstTensor*>& inputs,
                 const std::vector<uint32_t>& letterExtents,
                 const std::vector<std::vector<EinsumAxis>>& inputAxes,
                 const std::vector<int32_t>& outputLetters) {
    const EinsumPlan plan = buildPlan(inputs, letterExtents, inputAxes, outputLetters);
    if (output.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError(concatMessage(
            "Einsum: the output is ", util::datatypeName(output.getDatatype()), ", not float32."));
    }
    const uint64_t elements = output.getShape().elementCount();
    // Only the element count is compared, not the shape: a plan with output extents 2 and 4 also
    // accepts a flat tensor of 8.
    if (elements != plan.outputCount) {
        throw NodraInternalLogicError(concatMessage("Einsum: the output holds ", elements,
                                                    " elements, the plan ", plan.outputCount, "."));
    }
    if (elements == 0) return;
    compute(plan, output.getMutableDataAs<float>());
}

// Built on the first call and shared afterwards, so the returned reference stays valid. Keep the
// rows best first.
const KernelTable<Einsum::Factory>& Einsum::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX2, &createEinsumCore<EinsumAVX2>},
        {IsaLevel::SSE2, &createEinsumCore<EinsumSSE2>},
        {IsaLevel::NOSIMD, &createEinsumCore<EinsumNOSIMD>},
    };
    return table;
}

std::shared_ptr<Einsum> Einsum::create(KernelContext context) {
    return createFromTable(kernelTable(), context);
}

}  // namespace nodra::core::simd
