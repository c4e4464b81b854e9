// The fake accelerator module's instance-normalization operations, computed on the host;
// the stubs in fake_accelerator_module.cpp count each call and raise the faults asked
// for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Normalizes each channel plane of each batch entry by its own mean and variance, then applies
// that channel's scale and bias. The query overwrites lastQuery_, creation stores epsilon in the
// handle, and an update replaces the four memories while leaving epsilon alone. A run takes the
// layout from the input memory bound at that moment, so it follows updates. The memories are bound
// as output, input, scale, bias, and the run relies on that order.
bool FakeAcceleratorModule::isInstanceNormalizationSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* scale, const dnn::DnnShapeDescriptor* bias, float epsilon) {
    lastQuery_ =
        FakeOperatorCall{{*output, *input, *scale, *bias}, 0, 0, false, {}, false, epsilon};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createInstanceNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef scale,
    dnn::DnnMemoryRef bias, float epsilon) {
    return makeOperatorHandle(OperatorKind::InstanceNormalization, {output, input, scale, bias},
                              FakeOperatorCall{{}, 0, 0, false, {}, false, epsilon});
}

bool FakeAcceleratorModule::updateInstanceNormalizationHandleOnHost(dnn::DnnHandleRef handle,
                                                                    dnn::DnnMemoryRef output,
                                                                    dnn::DnnMemoryRef input,
                                                                    dnn::DnnMemoryRef scale,
                                                                    dnn::DnnMemoryRef bias) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InstanceNormalization,
                                               "updateInstanceNormalizationHandle");
    // Nothing is written before this test, so a refused update leaves the old bindings in place.
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input, scale, bias};
    return true;
}

void FakeAcceleratorModule::runInstanceNormalizationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::InstanceNormalization, "runInstanceNormalization");
    if (!h) throw FakeModuleMisuse("runInstanceNormalization: no instance normalization handle");
    const dnn::DimXYZW shape = lockMemory(h->memories[1], "runInstanceNormalization")->shape;
    // The shape is logged ahead of the consistency check, so a run that throws there still leaves
    // an entry.
    instanceNormalizationRunShapes.push_back(shape);
    const std::vector<float> x = readMemory(h->memories[1]);
    const std::vector<float> scale = readMemory(h->memories[2]);
    const std::vector<float> bias = readMemory(h->memories[3]);
    // [N, C, ...]: the record is aligned to the innermost axis, so C sits at z for
    // rank 4, y for rank 3 and x for rank 2; the plane is what follows it.
    const size_t channels = static_cast<size_t>(shape.rank >= 4   ? shape.z
                                                : shape.rank == 3 ? shape.y
                                                                  : shape.x);
    // With x 4, y 3, z 2 and w 5 at rank 4, channels is 2 and plane is 12, so the 120 values form
    // 10 planes. At rank 2 each value is a plane of its own.
    const size_t plane = shape.rank >= 4   ? static_cast<size_t>(shape.y) * shape.x
                         : shape.rank == 3 ? static_cast<size_t>(shape.x)
                                           : 1;
    if (plane == 0 || x.size() % plane != 0 || scale.size() < channels || bias.size() < channels) {
        throw FakeModuleMisuse("runInstanceNormalization: inconsistent memories");
    }
    std::vector<float> y(x.size());
    for (size_t a = 0; a < x.size() / plane; ++a) {
        // Planes run through the channels of one batch entry before the next entry starts, so with
        // 2 channels plane 3 is channel 1 of the second entry.
        const size_t c = a % channels;
        double mean = 0.0;
        for (size_t i = 0; i < plane; ++i) mean += x[a * plane + i];
        mean /= static_cast<double>(plane);
        double variance = 0.0;
        for (size_t i = 0; i < plane; ++i) {
            const double d = x[a * plane + i] - mean;
            variance += d * d;
        }
        // Dividing by the full plane size gives the population variance. Values 1 and 3 have mean
        // 2 and variance 1; with epsilon 0, scale 2 and bias 1 they become -1 and 3. A one-value
        // plane has variance 0, so a positive epsilon keeps the division finite and the result is
        // the bias.
        variance /= static_cast<double>(plane);
        const double k = scale[c] / std::sqrt(variance + h->call.epsilon);
        for (size_t i = 0; i < plane; ++i) {
            y[a * plane + i] = static_cast<float>((x[a * plane + i] - mean) * k + bias[c]);
        }
    }
    writeMemory(h->memories[0], y);
}

}  // namespace nodra::test
