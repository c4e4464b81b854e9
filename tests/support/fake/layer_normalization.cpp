// The fake accelerator module's layer-normalization operations, computed on the host;
// the stubs in fake_accelerator_module.cpp count each call and raise the faults asked
// for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Normalizes rows made of the innermost axes, scaling and shifting by position within the row, and
// can also hand back each row's mean and inverse standard deviation. The query overwrites
// lastQuery_, the same slot the instance-normalization query uses. Creation keeps the axis code
// and epsilon in the handle, an update replaces the six memories, and a run derives the row length
// from the axis code and the shape of the input bound at that moment. The memories are bound as
// output, mean, inverse deviation, input, scale, bias.
bool FakeAcceleratorModule::isLayerNormalizationSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* mean,
    const dnn::DnnShapeDescriptor* invStdDev, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* scale, const dnn::DnnShapeDescriptor* bias, uint8_t axisCode,
    float epsilon, int32_t stashType) {
    lastQuery_ = FakeOperatorCall{{*output, *mean, *invStdDev, *input, *scale, *bias},
                                  stashType,
                                  axisCode,
                                  false,
                                  {},
                                  false,
                                  epsilon};
    // Axis code 0 is refused even when operators are supported; the run has no case for it and
    // would throw.
    return options_.operatorsSupported && axisCode != 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::createLayerNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef mean, dnn::DnnMemoryRef invStdDev,
    dnn::DnnMemoryRef input, dnn::DnnMemoryRef scale, dnn::DnnMemoryRef bias, uint8_t axisCode,
    float epsilon, int32_t stashType) {
    // An expired bias ref stands for no bias. The flag keeps its state at creation, while the run
    // tests the bound ref again and so follows an update that adds or drops the bias.
    return makeOperatorHandle(
        OperatorKind::LayerNormalization, {output, mean, invStdDev, input, scale, bias},
        FakeOperatorCall{{}, stashType, axisCode, false, {}, bias.expired(), epsilon});
}

bool FakeAcceleratorModule::updateLayerNormalizationHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef mean,
    dnn::DnnMemoryRef invStdDev, dnn::DnnMemoryRef input, dnn::DnnMemoryRef scale,
    dnn::DnnMemoryRef bias) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::LayerNormalization, "updateLayerNormalizationHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, mean, invStdDev, input, scale, bias};
    return true;
}

void FakeAcceleratorModule::runLayerNormalizationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::LayerNormalization, "runLayerNormalization");
    if (!h) throw FakeModuleMisuse("runLayerNormalization: no layer normalization handle");
    const dnn::DimXYZW shape = lockMemory(h->memories[3], "runLayerNormalization")->shape;
    const std::vector<float> x = readMemory(h->memories[3]);
    const std::vector<float> scale = readMemory(h->memories[4]);
    const std::vector<float> bias =
        h->memories[5].expired() ? std::vector<float>() : readMemory(h->memories[5]);
    const int32_t extents[4] = {shape.x, shape.y, shape.z, shape.w};
    size_t n = 1;
    int axes = 0;
    // The code is a single bit marking the outermost normalized axis, with x as the lowest bit,
    // and the axes inside it are included: code 4 gives three axes, x, y and z.
    switch (h->call.axisMask) {
        case 1:
            axes = 1;
            break;
        case 2:
            axes = 2;
            break;
        case 4:
            axes = 3;
            break;
        case 8:
            axes = 4;
            break;
        default:
            throw FakeModuleMisuse("runLayerNormalization: bad axis code");
    }
    // With x 4, y 3, z 2, w 1 and code 2, n is 4 * 3 = 12 and the 24 input values make two rows.
    for (int a = 0; a < axes; ++a) n *= static_cast<size_t>(extents[a]);
    // Scale and bias are indexed by position within the row, so each needs at least n values; an
    // absent bias is an empty vector and passes.
    if (n == 0 || x.size() % n != 0 || scale.size() < n || (!bias.empty() && bias.size() < n)) {
        throw FakeModuleMisuse("runLayerNormalization: inconsistent memories");
    }
    std::vector<float> y(x.size());
    std::vector<float> means;
    std::vector<float> inverses;
    for (size_t r = 0; r < x.size() / n; ++r) {
        double mean = 0.0;
        for (size_t i = 0; i < n; ++i) mean += x[r * n + i];
        mean /= static_cast<double>(n);
        double variance = 0.0;
        for (size_t i = 0; i < n; ++i) variance += (x[r * n + i] - mean) * (x[r * n + i] - mean);
        variance /= static_cast<double>(n);
        // A row of equal values has variance 0, and a positive epsilon is what keeps this inverse
        // finite.
        const double inv = 1.0 / std::sqrt(variance + h->call.epsilon);
        for (size_t i = 0; i < n; ++i) {
            y[r * n + i] = static_cast<float>((x[r * n + i] - mean) * inv * scale[i] +
                                              (bias.empty() ? 0.0 : bias[i]));
        }
        means.push_back(static_cast<float>(mean));
        inverses.push_back(static_cast<float>(inv));
    }
    writeMemory(h->memories[0], y);
    // The two statistics outputs are optional. When bound, each receives one value per row, which
    // is 2 for 24 values in rows of 12.
    if (!h->memories[1].expired()) writeMemory(h->memories[1], means);
    if (!h->memories[2].expired()) writeMemory(h->memories[2], inverses);
}

}  // namespace nodra::test
