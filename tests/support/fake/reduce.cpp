// The fake accelerator module's reduce operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Reduces a four-axis array over the axes chosen by a bit mask, either to a value or to the index
// of an extreme. The plain and the arg creation fill one ReduceArgs and share makeReduceHandle,
// which registers the handle in handles_. An update swaps the two memories and keeps the
// arguments, handleReduce gives back a copy of them, and a run applies them to the memories bound
// at that moment.
bool FakeAcceleratorModule::isReduceSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* input,
                                                    int32_t operation, bool keepdims,
                                                    uint32_t axisMask) {
    if (output == nullptr || input == nullptr) {
        throw FakeModuleMisuse("isReduceSupported: missing record");
    }
    reduceQueries_.push_back({output->dims, input->dims, operation, keepdims, axisMask});
    return options_.reduces;
}

dnn::DnnHandleRef FakeAcceleratorModule::makeReduceHandle(dnn::DnnMemoryRef output,
                                                          dnn::DnnMemoryRef input,
                                                          const ReduceArgs& args) {
    // The results are dropped; the calls are there to look up both memories before a handle is
    // registered for them.
    lockMemory(output, "createReduceHandle");
    lockMemory(input, "createReduceHandle");
    auto handle = std::make_shared<Handle>();
    handle->reduce = true;
    handle->output = output;
    handle->input = input;
    handle->reduceArgs = args;
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

dnn::DnnHandleRef FakeAcceleratorModule::createReduceHandleOnHost(dnn::DnnMemoryRef output,
                                                                  dnn::DnnMemoryRef input,
                                                                  int32_t operation, bool keepdims,
                                                                  uint32_t axisMask) {
    ReduceArgs args;
    args.operation = operation;
    args.keepdims = keepdims;
    args.axisMask = axisMask;
    return makeReduceHandle(output, input, args);
}

dnn::DnnHandleRef FakeAcceleratorModule::createReduceArgHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, int32_t operation, uint32_t axisBit,
    bool keepdims, bool selectLastIndex) {
    ReduceArgs args;
    // This flag makes the run take its axis from axisBit instead of axisMask.
    args.arg = true;
    args.operation = operation;
    args.keepdims = keepdims;
    args.axisBit = axisBit;
    args.selectLastIndex = selectLastIndex;
    return makeReduceHandle(output, input, args);
}

bool FakeAcceleratorModule::updateReduceHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output,
                                                     dnn::DnnMemoryRef input) {
    std::shared_ptr<Handle> h = findHandle(handle);
    // A handle of another kind is declined with false here, whereas handleReduce and the run throw
    // for it.
    if (!h || !h->reduce || !options_.updateReduceHandles) return false;
    lockMemory(output, "updateReduceHandle");
    lockMemory(input, "updateReduceHandle");
    h->output = output;
    h->input = input;
    return true;
}

FakeAcceleratorModule::ReduceArgs FakeAcceleratorModule::handleReduce(
    const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->reduce) throw FakeModuleMisuse("not a live reduce handle");
    return h->reduceArgs;
}

void FakeAcceleratorModule::runReduceOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->reduce) throw FakeModuleMisuse("runReduce: not a reduce handle");
    std::shared_ptr<Memory> out = lockMemory(h->output, "runReduce");
    std::shared_ptr<Memory> in = lockMemory(h->input, "runReduce");
    const ReduceArgs& a = h->reduceArgs;
    const dnn::DimXYZW& d = in->shape;
    const size_t size[4] = {size_t(d.x), size_t(d.y), size_t(d.z), size_t(d.w)};
    const uint32_t mask = a.arg ? a.axisBit : a.axisMask;
    // Bit 0 is x and bit 3 is w, so valid masks run from 1 to 15. An arg reduction needs exactly
    // one axis: 4 & 3 is 0 and passes, 6 & 5 is 4 and is rejected.
    if (mask == 0 || mask > 15 || (a.arg && (mask & (mask - 1)) != 0)) {
        throw FakeModuleMisuse("runReduce: bad axis bits");
    }
    // Kept axes, outermost first, give the output order; the reduced ones the inner.
    size_t keptCount = 1;
    size_t reducedCount = 1;
    // Each axis length goes into one of the two products, so together they cover the whole input.
    // With x 3, y 2, z 1, w 1 and mask 2, reducedCount is 2 and keptCount is 3.
    for (int i = 0; i < 4; ++i) ((mask >> i) & 1u ? reducedCount : keptCount) *= size[i];
    // Only the element count is compared, so the output fits with or without the reduced axes kept
    // as ones; keepdims plays no part in the run.
    if (out->count() != keptCount) throw FakeModuleMisuse("runReduce: output count mismatch");
    std::vector<float> values(in->count());
    load(*in, 0, values.data(), values.size());
    std::vector<float> result(keptCount);
    for (size_t o = 0; o < keptCount; ++o) {
        size_t coord[4];
        // The output index is split into coordinates on the kept axes, and the inner loop fills in
        // the reduced ones, so coord is complete before it is used.
        size_t rest = o;
        for (int i = 0; i < 4; ++i) {  // x varies fastest among the kept axes
            if ((mask >> i) & 1u) continue;
            coord[i] = rest % size[i];
            rest /= size[i];
        }
        std::vector<double> xs;
        for (size_t r = 0; r < reducedCount; ++r) {
            size_t left = r;
            for (int i = 0; i < 4; ++i) {
                if (!((mask >> i) & 1u)) continue;
                coord[i] = left % size[i];
                left /= size[i];
            }
            // For x 3, y 2 and mask 2, output 1 fixes x at 1, and reduced step 1 sets y to 1,
            // which reads values[1 * 3 + 1], element 4.
            xs.push_back(values[((coord[3] * size[2] + coord[2]) * size[1] + coord[1]) * size[0] +
                                coord[0]]);
        }
        double v = 0.0;
        const int32_t op = a.operation;
        if (op == 8 || op == 9) {
            size_t best = 0;
            for (size_t p = 1; p < xs.size(); ++p) {
                const bool better = op == 9 ? xs[p] > xs[best] : xs[p] < xs[best];
                // The strict comparison keeps the first of equal extremes, and selectLastIndex
                // moves on to each later tie. For 2, 5, 5 and operation 9 the result is 1, or 2
                // with selectLastIndex.
                if (better || (a.selectLastIndex && xs[p] == xs[best])) best = p;
            }
            v = static_cast<double>(best);
        } else if (op == 0 || op == 1) {
            // Starting from the first element avoids a made-up initial value that could win the
            // comparison.
            v = xs[0];
            for (double x : xs) v = op == 0 ? std::min(v, x) : std::max(v, x);
        } else if (op == 3) {
            v = 1.0;
            for (double x : xs) v *= x;
        } else if (op == 11) {
            // The largest value is taken out before the exponentials and added back after the
            // logarithm. Two inputs of 1000 would overflow exp directly; here they give log(2) +
            // 1000.
            double m = -INFINITY;
            for (double x : xs) m = std::max(m, x);
            for (double x : xs) v += std::exp(x - m);
            v = std::log(v) + m;
        } else {
            // The remaining operations share one sum, of squares for 5 and 7, of magnitudes for 6
            // and of the values themselves otherwise. Then 2 divides by the count, 7 takes the
            // root and 10 the logarithm, so 3 and 4 under operation 7 give 5.
            for (double x : xs) v += op == 5 || op == 7 ? x * x : op == 6 ? std::fabs(x) : x;
            if (op == 2) v /= static_cast<double>(xs.size());
            if (op == 7) v = std::sqrt(v);
            if (op == 10) v = std::log(v);
            if (op < 0 || op > 11) throw FakeModuleMisuse("runReduce: unknown operation");
        }
        result[o] = static_cast<float>(v);
    }
    store(*out, 0, result.data(), keptCount);
}

}  // namespace nodra::test
