// The CPU walk of the unary, Cast and BitwiseNot element operations
// (core/simd/unary_ops.h) over float32 data: a flat loop when input and output
// share one layout, a strided walk of a StridedLoopPlan when the input broadcasts
// to the output, each on the calling thread or split over the thread pool of the
// output's engine instance from kUnaryParallelGrain elements on.
//
// Every form is instantiated per element operation, so no loop makes an indirect
// call per element.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "util/shape.h"
#include "core/tensor_op/parallel_elements.h"
#include "core/tensor_op/strided_loop_plan.h"

namespace nodra::core::tensor_op {

// Ranges below this many elements run on the calling thread without touching the
// instance; larger ones are cut into whole multiples of it, at most one per pool
// thread.
constexpr uint64_t kUnaryParallelGrain = 65536;

// output[i] = op(input[i]) for i in [begin, end). The second input is never read.
template <typename Op>
void convertValuesContiguous(float* output, const float* input, const float* /*second*/,
                             uint64_t begin, uint64_t end, const Op& op) {
    for (uint64_t i = begin; i < end; ++i) output[i] = op(input[i]);
}

// The output elements [begin, end) in plan order, each from the input element the
// plan's first-input strides lead to. The output is written densely; the outer
// index is decomposed once per innermost row.
template <typename Op>
void convertValuesStrided(float* output, const float* input, const float* /*second*/,
                          const StridedLoopPlan& plan, uint64_t begin, uint64_t end,
                          const Op& op) {
    walkStridedPlan(plan, begin, end,
                    [output, input, &op](uint64_t pos, uint64_t offset, uint64_t, uint64_t n,
                                         uint64_t step, uint64_t) {
                        float* out = output + pos;
                        const float* in = input + offset;
                        if (step == 1) {
                            for (uint64_t j = 0; j < n; ++j) out[j] = op(in[j]);
                        } else {
                            for (uint64_t j = 0; j < n; ++j) out[j] = op(in[j * step]);
                        }
                    });
}

// The chunk closures of the parallel path; they live on the dispatcher's stack for
// one parallel loop and are shared read-only by its tasks.
template <typename Op>
struct ContiguousLoopTask {
    float* output;
    const float* input;
    const float* second;
    const Op& op;

    void operator()(uint64_t begin, uint64_t end) const {
        convertValuesContiguous(output, input, second, begin, end, op);
    }
};

template <typename Op>
struct StridedLoopTask {
    float* output;
    const float* input;
    const float* second;
    StridedLoopPlan plan;
    const Op& op;

    void operator()(uint64_t begin, uint64_t end) const {
        convertValuesStrided(output, input, second, plan, begin, end, op);
    }
};

// Runs task(0, count) on the calling thread, or split over the instance's pool when
// `parallel` is set and the range is large enough. Without a live instance or pool
// the whole range runs on the calling thread.
template <typename Task>
void runUnaryRange(bool parallel, const KernelContext& instance, uint64_t count,
                   const Task& task) {
    if (parallel && count >= kUnaryParallelGrain) {
        parallelForElements(instance, count, kUnaryParallelGrain, task);
    } else if (count > 0) {
        task(0, count);
    }
}

// destination = op(source) over the output shape. The input shape broadcasts to the
// output shape (aligned at the last axis, each of its dimensions 1 or the output's)
// and neither has a zero dimension; `destination` holds the output's element count.
// A rank-0 output is one element computed on the calling thread. Identical layouts
// (equal pitch lists) take the flat loop, any other the strided walk. The second
// source and its shape are not read.
template <typename Op>
void dispatchElementwiseUnary(float* destination, const float* source,
                              const float* secondSource, const Shape& outputShape,
                              const Shape& inputShape, const Shape& secondShape, bool parallel,
                              KernelContext instance, const Op& op) {
    if (outputShape.rank() == 0) {
        destination[0] = op(source[0]);
        return;
    }
    if (inputShape.pitches() == outputShape.pitches()) {
        const uint64_t count = outputShape.elementCount();
        const ContiguousLoopTask<Op> task{destination, source, secondSource, op};
        runUnaryRange(parallel, instance, count, task);
        return;
    }
    const uint64_t count = outputShape.countFrom(0);
    const StridedLoopTask<Op> task{destination, source, secondSource,
                                   buildStridedLoopPlan(true, false, outputShape, inputShape,
                                                        secondShape),
                                   op};
    runUnaryRange(parallel, instance, count, task);
}

}  // namespace nodra::core::tensor_op
