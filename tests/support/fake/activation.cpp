// The fake accelerator module's activation (argument objects and handles) operations,
// computed on the host; the stubs in fake_accelerator_module.cpp count each call and
// raise the faults asked for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Argument objects and handles live in maps keyed by raw pointer, and callers hold references that
// must be locked and looked up before use. Each create method ends in makeArgs, which logs the
// kind, stores the parameters with up to two memories, and keeps the owning pointer in
// activationArgs_. Creating or updating a handle copies those arguments into it, and a run loads
// the input, applies the kind's formula to each element and stores the result. The kind string is
// the link between the two halves: a name given to makeArgs must also be known to activate.
dnn::DnnActivationArgsRef FakeAcceleratorModule::makeArgs(std::string kind,
                                                          std::vector<float> params,
                                                          dnn::DnnMemoryRef first,
                                                          dnn::DnnMemoryRef second) {
    auto object = std::make_shared<ArgsObject>();
    activationKinds_.push_back(kind);
    object->args =
        ActivationArgs{std::move(kind), std::move(params), std::move(first), std::move(second)};
    activationArgs_[object.get()] = object;
    return std::shared_ptr<dnn::DnnActivationArgsInterface>(object);
}

// Gives null both for an expired reference and for a live object that this module's map does not
// hold, so callers choose whether that is a misuse or a plain "no".
std::shared_ptr<FakeAcceleratorModule::ArgsObject> FakeAcceleratorModule::findArgs(
    const dnn::DnnActivationArgsRef& args) const {
    std::shared_ptr<dnn::DnnActivationArgsInterface> locked = args.lock();
    if (!locked) return nullptr;
    auto found = activationArgs_.find(locked.get());
    return found == activationArgs_.end() ? nullptr : found->second;
}

std::shared_ptr<FakeAcceleratorModule::Handle> FakeAcceleratorModule::findHandle(
    const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) return nullptr;
    auto found = handles_.find(locked.get());
    return found == handles_.end() ? nullptr : found->second;
}

dnn::DnnActivationArgsRef FakeAcceleratorModule::createReluArgsOnHost() { return makeArgs("Relu"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createLeakyReluArgsOnHost(float alpha) {
    return makeArgs("LeakyRelu", {alpha});
}
// The slope stays a memory reference and is read at each run, so values written to it after
// creation take effect.
dnn::DnnActivationArgsRef FakeAcceleratorModule::createParameterizedReluArgsOnHost(
    dnn::DnnMemoryRef slope) {
    return makeArgs("ParameterizedRelu", {}, slope);
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSeluArgsOnHost(float alpha, float gamma) {
    return makeArgs("Selu", {alpha, gamma});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createEluArgsOnHost(float alpha) {
    return makeArgs("Elu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createCeluArgsOnHost(float alpha) {
    return makeArgs("Celu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createThresholdedReluArgsOnHost(float alpha) {
    return makeArgs("ThresholdedRelu", {alpha});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createGeluArgsOnHost() { return makeArgs("Gelu"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createTanHArgsOnHost() { return makeArgs("TanH"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSigmoidArgsOnHost() {
    return makeArgs("Sigmoid");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createErfArgsOnHost() { return makeArgs("Erf"); }
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSoftplusArgsOnHost() {
    return makeArgs("Softplus");
}
// Either bound may be an expired reference, which applyActivation takes as no limit on that side.
dnn::DnnActivationArgsRef FakeAcceleratorModule::createClipArgsOnHost(dnn::DnnMemoryRef min,
                                                                      dnn::DnnMemoryRef max) {
    return makeArgs("Clip", {}, min, max);
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createHardSigmoidArgsOnHost(float alpha,
                                                                             float beta) {
    return makeArgs("HardSigmoid", {alpha, beta});
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSoftsignArgsOnHost() {
    return makeArgs("Softsign");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createHardSwishArgsOnHost() {
    return makeArgs("HardSwish");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createSwishArgsOnHost() {
    return makeArgs("Swish");
}
dnn::DnnActivationArgsRef FakeAcceleratorModule::createMishArgsOnHost() { return makeArgs("Mish"); }

// Erasing the map entry drops the module's ownership. A second release of the same object
// therefore throws, while handles made from it keep working on their own copy of the arguments.
void FakeAcceleratorModule::releaseActivationArgsOnHost(dnn::DnnActivationArgsRef args) {
    std::shared_ptr<dnn::DnnActivationArgsInterface> locked = args.lock();
    if (!locked || activationArgs_.erase(locked.get()) == 0) {
        throw FakeModuleMisuse("releaseActivationArgs: argument object expired or foreign");
    }
}

bool FakeAcceleratorModule::isActivationSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                        const dnn::DnnShapeDescriptor* input,
                                                        dnn::DnnActivationArgsRef args) {
    if (output == nullptr || input == nullptr) {
        throw FakeModuleMisuse("isActivationSupported: missing record");
    }
    // Unknown or expired arguments give false here, whereas creating a handle with them throws.
    return options_.activations && findArgs(args) != nullptr;
}

dnn::DnnHandleRef FakeAcceleratorModule::createActivationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnActivationArgsRef args) {
    std::shared_ptr<ArgsObject> object = findArgs(args);
    if (!object) throw FakeModuleMisuse("createActivationHandle: unknown argument object");
    lockMemory(output, "createActivationHandle");
    // An expired input is allowed and means in place: the run then reads from the output memory.
    if (!input.expired()) lockMemory(input, "createActivationHandle");
    auto handle = std::make_shared<Handle>();
    handle->activation = true;
    handle->output = output;
    handle->input = input;
    // A copy, so the handle does not depend on the argument object staying registered.
    handle->args = object->args;
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateActivationHandleOnHost(dnn::DnnHandleRef handle,
                                                         dnn::DnnMemoryRef output,
                                                         dnn::DnnMemoryRef input,
                                                         dnn::DnnActivationArgsRef args) {
    std::shared_ptr<Handle> h = findHandle(handle);
    // Refusal is a return value, not an exception: an unknown handle, one of another type, or the
    // option being off gives false and leaves the handle as it was.
    if (!h || !h->activation || !options_.updateActivationHandles) return false;
    std::shared_ptr<ArgsObject> object = findArgs(args);
    if (!object) throw FakeModuleMisuse("updateActivationHandle: unknown argument object");
    lockMemory(output, "updateActivationHandle");
    if (!input.expired()) lockMemory(input, "updateActivationHandle");
    // Assigned only after the argument and memory lookups, so an exception from them leaves the
    // old binding whole.
    h->output = output;
    h->input = input;
    h->args = object->args;
    return true;
}

FakeAcceleratorModule::ActivationArgs FakeAcceleratorModule::handleActivation(
    const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation) throw FakeModuleMisuse("not a live activation handle");
    return h->args;
}

bool FakeAcceleratorModule::handleInPlace(const dnn::DnnHandleRef& handle) const {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation) throw FakeModuleMisuse("not a live activation handle");
    // Worked out from the input reference at the time of the call, by the same test that
    // runActivationOnHost uses to pick its source.
    return h->input.expired();
}

namespace {

// Evaluates one element in double precision. p0 and p1 are the parameters in the order the create
// method listed them, so for Selu p0 is alpha and p1 is gamma; for Clip they are the lower and
// upper bound, and for ParameterizedRelu p0 is the slope of this element.
double activate(const FakeAcceleratorModule::ActivationArgs& a, double x, double p0, double p1) {
    const std::string& k = a.kind;
    if (k == "Relu") return x > 0 ? x : 0.0;
    if (k == "LeakyRelu" || k == "ParameterizedRelu") return x < 0 ? x * p0 : x;
    if (k == "Selu") return x >= 0 ? x * p1 : p0 * p1 * (std::exp(x) - 1.0);
    if (k == "Elu") return x >= 0 ? x : p0 * (std::exp(x) - 1.0);
    // With a positive alpha one of the two terms is zero: for alpha 1, x = 2 gives 2 + 0 and x =
    // -1 gives 0 - 0.632.
    if (k == "Celu") return std::max(0.0, x) + std::min(0.0, p0 * (std::exp(x / p0) - 1.0));
    if (k == "ThresholdedRelu") return x > p0 ? x : 0.0;
    if (k == "Gelu") return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    if (k == "TanH") return std::tanh(x);
    if (k == "Sigmoid") return 1.0 / (1.0 + std::exp(-x));
    if (k == "Erf") return std::erf(x);
    // From 80 on, log(1 + e^x) equals x to double precision, and the shortcut also keeps exp from
    // overflowing for large x.
    if (k == "Softplus") return x >= 80 ? x : std::log1p(std::exp(x));
    // The upper bound is applied last, so it wins if the bounds cross: min 4 and max 2 give 2.
    if (k == "Clip") return std::min(std::max(x, p0), p1);
    if (k == "HardSigmoid") return std::max(0.0, std::min(1.0, p0 * x + p1));
    if (k == "Softsign") return x / (std::fabs(x) + 1.0);
    if (k == "HardSwish") return x * std::max(0.0, std::min(1.0, x / 6.0 + 0.5));
    if (k == "Swish") return x / (1.0 + std::exp(-x));
    if (k == "Mish") return x * std::tanh(std::log1p(std::exp(x)));
    // A kind without a formula fails loudly instead of passing its input through.
    throw FakeModuleMisuse("runActivation: unknown kind " + k);
}

}  // namespace

// Overwrites values in place, which works because each result depends on its own element only. The
// shape matters just for spreading a slope; the other kinds ignore it.
void FakeAcceleratorModule::applyActivation(const ActivationArgs& a, const dnn::DimXYZW& shape,
                                            std::vector<float>& values) const {
    double p0 = a.params.size() > 0 ? a.params[0] : 0.0;
    double p1 = a.params.size() > 1 ? a.params[1] : 0.0;
    std::vector<float> slope;
    dnn::DimXYZW slopeShape{};
    if (a.kind == "Clip") {
        // Infinite defaults make a missing bound a no-op in the min and max of the formula.
        p0 = -INFINITY;
        p1 = INFINITY;
        if (!a.first.expired()) p0 = readMemory(a.first).at(0);
        if (!a.second.expired()) p1 = readMemory(a.second).at(0);
    } else if (a.kind == "ParameterizedRelu") {
        slope = readMemory(a.first);
        slopeShape = lockMemory(a.first, "applyActivation")->shape;
    }
    const dnn::DimXYZW& d = shape;
    const size_t count = values.size();
    for (size_t i = 0; i < count; ++i) {
        double q0 = p0;
        if (!slope.empty()) {
            // Broadcast of the slope onto the output, axis by axis of the records.
            const size_t x = i % d.x, y = i / d.x % d.y, z = i / d.x / d.y % d.z,
                         w = i / d.x / d.y / d.z;
            // An axis of size 1 in the slope is pinned to index 0, which repeats its single entry
            // along the output axis.
            const auto at = [](size_t index, int32_t size) {
                return size == 1 ? size_t{0} : index;
            };
            // Row-major offset into the slope, x fastest. With an output of x = 4, y = 3, element
            // 7 has x = 3, y = 1; a slope of x = 1, y = 3 then gives j = 1.
            const size_t j =
                ((at(w, slopeShape.w) * slopeShape.z + at(z, slopeShape.z)) * slopeShape.y +
                 at(y, slopeShape.y)) *
                    slopeShape.x +
                at(x, slopeShape.x);
            // The checked access throws if the slope is too small for the output shape.
            q0 = slope.at(j);
        }
        values[i] = static_cast<float>(activate(a, values[i], q0, p1));
    }
}

void FakeAcceleratorModule::runActivationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->activation) throw FakeModuleMisuse("runActivation: not an activation handle");
    std::shared_ptr<Memory> out = lockMemory(h->output, "runActivation");
    std::shared_ptr<Memory> in = h->input.expired() ? out : lockMemory(h->input, "runActivation");
    const size_t count = out->count();
    // Only the counts must agree; the output's shape is the one used for broadcasting.
    if (in->count() != count) throw FakeModuleMisuse("runActivation: element counts differ");
    std::vector<float> values(count);
    // The whole input is copied out before anything is stored, so input and output may be the same
    // memory.
    load(*in, 0, values.data(), count);

    applyActivation(h->args, out->shape, values);
    store(*out, 0, values.data(), count);
}

}  // namespace nodra::test
