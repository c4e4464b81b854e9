// The fake accelerator module's Eltwise and Expand operations, computed on the host; the
// stubs in fake_accelerator_module.cpp count each call and raise the faults asked for
// before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

namespace {

// Evaluates Eltwise and Expand on the host by stretching each input to the output's shape and
// folding the inputs together from left to right. Creation stores an operation code in the handle,
// with a negative code for Expand, and the run and update methods use that code to reject handles
// of another sort. Both runs end in computeBroadcast, which applies two-input codes while folding
// and one-input codes in a final pass. Updates here never change a handle: they only say whether
// it already refers to the given memories.
float applyOperation(int32_t operation, float a, float b) {
    switch (operation) {
        case 0:
            return a * b;
        case 1:
            return a + b;
        case 2:
            return std::max(a, b);
        case 3:
            return a / b;
        case 4:
            return a - b;
        case 5:
            return std::min(a, b);
        case 12:
            return std::pow(a, b);
        case 14:
            return a < b ? 1.0f : 0.0f;
        case 15:
            return a > b ? 1.0f : 0.0f;
        case 16:
            return a == b ? 1.0f : 0.0f;
        case 17:
            return a >= b ? 1.0f : 0.0f;
        case 18:
            return a <= b ? 1.0f : 0.0f;
        default:
            throw FakeModuleMisuse("runEltwise: operation code the layer never sends");
    }
}

// The one-input codes: 6 exp, 7 log, 8 sqrt, 9 cos, 10 sin, 11 abs, 13 neg.
bool isUnaryOperation(int32_t operation) {
    // Code 12 is the two-input power, which is why the range stops at 11 and 13 is tested
    // separately. Code 19 is the reciprocal.
    return (operation >= 6 && operation <= 11) || operation == 13 || operation == 19;
}

// Operands are not checked first, so results follow the float functions: the square root of a
// negative number, for example, is NaN.
float applyUnary(int32_t operation, float a) {
    switch (operation) {
        case 6:
            return std::exp(a);
        case 7:
            return std::log(a);
        case 8:
            return std::sqrt(a);
        case 9:
            return std::cos(a);
        case 10:
            return std::sin(a);
        case 11:
            return std::fabs(a);
        case 13:
            return -a;
        case 19:
            return 1.0f / a;
        default:
            throw FakeModuleMisuse("runEltwise: operation code the layer never sends");
    }
}

}  // namespace

int32_t FakeAcceleratorModule::handleOperation(const dnn::DnnHandleRef& handle) const {
    // Gives the Eltwise code, -2 for an Expand handle and -1 for any other.
    return lockHandle(handle, "handleOperation")->operation;
}

dnn::DnnHandleRef FakeAcceleratorModule::makeOperatorHandle(int32_t operation,
                                                            dnn::DnnMemoryRef output,
                                                            std::vector<dnn::DnnMemoryRef> inputs) {
    // Declining comes before the memories are looked at and yields an empty reference, which is
    // how a caller sees that no handle was made.
    if (options_.declineHandles) return {};
    lockMemory(output, "create handle");
    for (const dnn::DnnMemoryRef& input : inputs) lockMemory(input, "create handle");
    auto handle = std::make_shared<Handle>();
    handle->operation = operation;
    handle->output = std::move(output);
    handle->inputs = std::move(inputs);
    // The caller gets only a weak reference, so this entry is what keeps the handle alive after
    // the method returns.
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

// Output and inputs are walked in w, z, y, x order with x innermost. The handle's code decides how
// inputs after the first are combined.
void FakeAcceleratorModule::computeBroadcast(const Handle& handle) {
    std::shared_ptr<Memory> out = lockMemory(handle.output, "run");
    const dnn::DimXYZW o = out->shape;
    std::vector<float> result(out->count());
    for (size_t k = 0; k < handle.inputs.size(); ++k) {
        std::shared_ptr<Memory> in = lockMemory(handle.inputs[k], "run");
        const dnn::DimXYZW s = in->shape;
        // An input extent must equal the output's or be 1. An input of x = 3, y = 1 fits an output
        // of x = 3, y = 2, but one of x = 2 does not.
        auto fits = [](int32_t from, int32_t to) { return from == to || from == 1; };
        if (!fits(s.x, o.x) || !fits(s.y, o.y) || !fits(s.z, o.z) || !fits(s.w, o.w)) {
            throw FakeModuleMisuse("run: an input record that does not broadcast to the output");
        }
        std::vector<float> values(in->count());
        load(*in, 0, values.data(), values.size());
        size_t i = 0;
        for (int32_t w = 0; w < o.w; ++w) {
            for (int32_t z = 0; z < o.z; ++z) {
                for (int32_t y = 0; y < o.y; ++y) {
                    for (int32_t x = 0; x < o.x; ++x, ++i) {
                        // An axis of extent 1 contributes index 0, which repeats its single slice.
                        // For an input of x = 3, y = 1 and an output of x = 3, y = 2, output
                        // element 5 (y = 1, x = 2) reads input element 2.
                        const size_t at =
                            ((static_cast<size_t>(s.w == 1 ? 0 : w) * s.z + (s.z == 1 ? 0 : z)) *
                                 s.y +
                             (s.y == 1 ? 0 : y)) *
                                s.x +
                            (s.x == 1 ? 0 : x);
                        const float v = values[at];
                        // The first input only seeds the result, and later ones are applied to
                        // what has built up, so code 4 on a, b, c gives (a - b) - c. With a single
                        // input applyOperation is not reached, and a two-input code just copies
                        // the stretched input.
                        result[i] = (k == 0 || handle.operation == kExpandOperation)
                                        ? v
                                        : applyOperation(handle.operation, result[i], v);
                    }
                }
            }
        }
    }
    // One-input codes run after the broadcast. Given more inputs, such a code goes to
    // applyOperation in the loop above and throws there.
    if (handle.inputs.size() == 1 && isUnaryOperation(handle.operation)) {
        for (float& v : result) v = applyUnary(handle.operation, v);
    }
    // Storing last means an output that is also an input is fully read before it is overwritten.
    store(*out, 0, result.data(), result.size());
}

void FakeAcceleratorModule::runEltwiseOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = lockHandle(handle, "runEltwise");
    // Rejects Expand (-2) as well as handles that carry no operation code (-1).
    if (h->operation < 0) throw FakeModuleMisuse("runEltwise: not an Eltwise handle");
    computeBroadcast(*h);
}

bool FakeAcceleratorModule::updateEltwiseHandleOnHost(dnn::DnnHandleRef handle,
                                                      dnn::DnnMemoryRef output, uint32_t inputCount,
                                                      const dnn::DnnMemoryRef* inputs) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    // A handle that is already gone is an ordinary refusal here, so it is caught before lockHandle
    // is asked for it.
    if (!locked) return false;
    std::shared_ptr<Handle> h = lockHandle(handle, "updateEltwiseHandle");
    // The count is compared first, which keeps the loop below within the handle's own inputs.
    if (h->operation < 0 || !sameRef(h->output, output) || h->inputs.size() != inputCount) {
        return false;
    }
    for (uint32_t i = 0; i < inputCount; ++i) {
        // Position matters: the same two memories in swapped order are refused, as they would be
        // for a subtraction. The comparison is by ownership, so equal shapes or contents do not
        // make two memories the same.
        if (!sameRef(h->inputs[i], inputs[i])) return false;
    }
    return true;
}

dnn::DnnHandleRef FakeAcceleratorModule::createEltwiseHandleOnHost(dnn::DnnMemoryRef output,
                                                                   uint32_t inputCount,
                                                                   const dnn::DnnMemoryRef* inputs,
                                                                   int32_t operation) {
    // The references are copied into a vector, so the caller's array need not outlive the call.
    return makeOperatorHandle(operation, std::move(output),
                              std::vector<dnn::DnnMemoryRef>(inputs, inputs + inputCount));
}

bool FakeAcceleratorModule::isEltwiseSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                     uint32_t inputCount,
                                                     const dnn::DnnShapeDescriptor* inputs,
                                                     int32_t operation) {
    // The input descriptors are copied, so a test can inspect the query after the caller's array
    // is gone.
    eltwiseQueries_.push_back(
        {*output, std::vector<dnn::DnnShapeDescriptor>(inputs, inputs + inputCount), operation});
    return options_.eltwiseSupported;
}

void FakeAcceleratorModule::runExpandOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = lockHandle(handle, "runExpand");
    if (h->operation != kExpandOperation) throw FakeModuleMisuse("runExpand: not an Expand handle");
    computeBroadcast(*h);
}

bool FakeAcceleratorModule::updateExpandHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output,
                                                     dnn::DnnMemoryRef input) {
    if (handle.expired()) return false;
    std::shared_ptr<Handle> h = lockHandle(handle, "updateExpandHandle");
    // True only for an Expand handle already bound to exactly this output and input; nothing is
    // rebound.
    return h->operation == kExpandOperation && sameRef(h->output, output) &&
           h->inputs.size() == 1 && sameRef(h->inputs[0], input);
}

dnn::DnnHandleRef FakeAcceleratorModule::createExpandHandleOnHost(dnn::DnnMemoryRef output,
                                                                  dnn::DnnMemoryRef input) {
    // Expand is stored as a one-input operation, so computeBroadcast does nothing but stretch that
    // input.
    return makeOperatorHandle(kExpandOperation, std::move(output), {std::move(input)});
}

bool FakeAcceleratorModule::isExpandSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* input) {
    // The shapes play no part in the answer, and unlike the Eltwise query this one is not logged
    // here.
    return options_.expandSupported;
}

}  // namespace nodra::test
