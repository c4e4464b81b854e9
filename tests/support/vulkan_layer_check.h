// Layers on a Vulkan module (FP32 and FP16 records) against the same layer on the CPU:
// the harness runs the one-node model on each record with its data inputs reaching the
// layer from a layer on the module (deviceInputs; a layer with only constant inputs is
// computed on the CPU while the graph is built), and every output must equal the CPU's
// within the record's bound. Inputs rounded to multiples of 1/16 are exact in half
// precision, so both records start from the CPU's operands.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/layer_harness.h"

namespace nodra::test {

// Operand values exact in half precision.
inline void roundForHalf(std::vector<HarnessTensor>& tensors) {
    for (HarnessTensor& t : tensors)
        for (double& v : t.values) v = std::round(v * 16) / 16;
}

// The layer's outputs on a one-thread CPU instance.
inline HarnessOutputs cpuOutputs(const LayerHarness& harness) {
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    std::unique_ptr<nodra::core::Graph> graph = harness.build(instance);
    return harness.run(*graph);
}

// The harness on both Vulkan records against the CPU layer's outputs; the FP16
// bound scales with the values (operations rounded to half precision). A bound below
// 0 leaves its record out.
// With `inPlace` the output takes over the input's buffer; `onVulkan` false: the
// layer must have stayed on the CPU. `halfOutputs`, when given, turns the CPU's
// outputs into what the FP16 record must give (values it stores in half precision).
inline void checkAgainstCpu(const LayerHarness& harness, double fp32Bound, double fp16Bound,
                            bool inPlace = false, bool onVulkan = true,
                            const std::function<void(HarnessOutputs&)>& halfOutputs = {}) {
    const HarnessOutputs base = cpuOutputs(harness);
    for (const bool fp16 : {false, true}) {
        const double bound = fp16 ? fp16Bound : fp32Bound;
        if (bound < 0) continue;
        HarnessOutputs cpu = base;
        if (fp16 && halfOutputs) halfOutputs(cpu);
        SCOPED_TRACE(fp16 ? "FP16" : "FP32");
        HarnessOptions options;
        options.paths = {fp16 ? HarnessPath::VulkanFp16 : HarnessPath::VulkanFp32};
        options.tolerance = {bound, bound};
        options.halfTolerance = {bound, bound};  // not widened: the bound is the record's
        options.reuseInPlace = inPlace;
        options.deviceInputs = true;
        options.onVulkan = onVulkan;
        harness.check([cpu](const std::vector<HarnessTensor>&) { return cpu; }, options);
    }
}

// An int64 constant input.
inline HarnessTensor ints64(const char* name, const std::vector<double>& values) {
    HarnessTensor t = makeTensor(name, {int64_t(values.size())}, values, 7);
    t.constant = true;
    return t;
}

}  // namespace nodra::test
