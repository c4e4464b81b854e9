// The fake accelerator module's normalization over axes, per-channel scale and root-
// mean-square normalization operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

namespace {

// The four axes of a record, outermost first (w, z, y, x), and the bit of each.
struct RecordAxes {
    // Kept outermost first, so a walk from index 3 down to 0 peels the fastest-varying coordinate,
    // x, off a flat element index first.
    int64_t extent[4];
    // Runs parallel to extent: the bit at position a belongs to extent[a], so bit 1 is x and bit 8
    // is w. Changing the order of one array without the other would drop the wrong axes.
    static constexpr int32_t kBit[4] = {8, 4, 2, 1};

    explicit RecordAxes(const dnn::DimXYZW& shape) : extent{shape.w, shape.z, shape.y, shape.x} {}

    // The group of element i: its index with the coordinates of the bits' axes
    // dropped.
    int64_t groupOf(int64_t i, int32_t bits) const {
        // Reads i as a mixed-radix number, innermost digit first, and rebuilds a number from the
        // kept digits. With y=2, x=3 and i=4 the digits are x=1, y=1; bits=1 drops x and gives
        // group 1, the row, while bits=2 drops y and gives group 1, the column.
        int64_t group = 0;
        for (int a = 3, scale = 1; a >= 0; --a) {
            const int64_t coordinate = i % extent[a];
            i /= extent[a];
            // With no bit set every element is its own group; with bits 15 every coordinate is
            // dropped and the whole record is group 0.
            if ((bits & kBit[a]) == 0) {
                group += coordinate * scale;
                // The scale grows by kept axes alone, so group numbers stay dense and two groups
                // never share one. It is an int, so the product of the kept extents has to fit in
                // that type.
                scale *= static_cast<int32_t>(extent[a]);
            }
        }
        return group;
    }
    // The coordinate of element i along the axis of one bit.
    int64_t coordinateOf(int64_t i, int32_t bit) const {
        // The same peeling as in groupOf, stopped at the wanted axis. With y=2, x=3, i=4 and bit
        // 2, the x digit is divided away, leaving 1, and 1 % 2 gives coordinate 1.
        for (int a = 3; a >= 0; --a) {
            if (kBit[a] == bit) return i % extent[a];
            i /= extent[a];
        }
        // Reached when bit is not exactly one of 1, 2, 4 or 8, a combined mask included; each
        // element then reports coordinate 0.
        return 0;
    }
};

// y = (x - shift) / divisor per group of the bits' axes; mode 0 L1, 1 L2, 2 mean and
// variance, 3 root mean square with epsilon. A divisor that is not positive gives 0.
std::vector<float> normalizeRecordGroups(const std::vector<float>& x, const dnn::DimXYZW& shape,
                                         int32_t bits, int32_t mode, double epsilon) {
    const RecordAxes axes(shape);
    // A group comes into being with its first element, so none is empty and the divisions by n
    // below cannot divide by zero.
    std::map<int64_t, std::vector<int64_t>> groups;
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
        groups[axes.groupOf(i, bits)].push_back(i);
    }
    std::vector<float> y(x.size());
    for (const auto& entry : groups) {
        const std::vector<int64_t>& members = entry.second;
        const auto n = static_cast<double>(members.size());
        // The three sums are gathered in one pass whatever the mode, in double so that long groups
        // lose little precision before the result is narrowed to float.
        double sum = 0.0, absolute = 0.0, squares = 0.0;
        for (int64_t i : members) {
            sum += x[i];
            absolute += std::fabs(x[i]);
            squares += static_cast<double>(x[i]) * x[i];
        }
        // The shift stays 0 except in mode 2. A mode outside 0 to 3 leaves the divisor at 0 as
        // well, which makes the whole output 0.
        double shift = 0.0, divisor = 0.0;
        if (mode == 0) divisor = absolute;
        if (mode == 1) divisor = std::sqrt(squares);
        if (mode == 2) {
            // The mean must be complete before the deviations are summed, hence the second pass.
            // The variance divides by n, not n - 1: for 1 and 3 the mean is 2, the deviations sum
            // to 2, the divisor is 1 and the results are -1 and 1.
            shift = sum / n;
            double deviations = 0.0;
            for (int64_t i : members) deviations += (x[i] - shift) * (x[i] - shift);
            divisor = std::sqrt(deviations / n);
        }
        // Epsilon is added inside the root, to the mean of the squares. For 3 and 4 with epsilon 0
        // the divisor is the root of 12.5, about 3.54, giving about 0.85 and 1.13.
        if (mode == 3) divisor = std::sqrt(squares / n + epsilon);
        for (int64_t i : members) {
            // The test also sends a NaN divisor to 0, since the comparison is then false. In mode
            // 2 a constant group has divisor 0 and so becomes zeros instead of 0 / 0.
            y[i] = divisor > 0.0 ? static_cast<float>((x[i] - shift) / divisor) : 0.0f;
        }
    }
    return y;
}

}  // namespace

// The common path of the three update methods for normalization, scale and root-mean-square
// handles. The memories must come in the order used at creation, output first and input second,
// because the run methods find them by index.
bool FakeAcceleratorModule::rebindAxisOperator(OperatorKind kind, const dnn::DnnHandleRef& handle,
                                               std::vector<dnn::DnnMemoryRef> memories,
                                               const char* what) {
    std::shared_ptr<Handle> h = operatorHandle(handle, kind, what);
    // A refusal leaves the handle with its former memories, so it can still run as it did before.
    if (!h || !options_.updateAccepts) return false;
    // Just the memories are exchanged; the mode, axis mask and epsilon stored at creation stay in
    // force for later runs.
    h->memories = std::move(memories);
    return true;
}

bool FakeAcceleratorModule::isNormalizationSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                           const dnn::DnnShapeDescriptor* input,
                                                           int32_t axisBits, int32_t mode) {
    // The question is recorded before the answer, so declined queries are kept too. Both
    // descriptors are copied through their pointers, which therefore must not be null. The last
    // value is the place where the root-mean-square creation record carries its epsilon.
    normalizationQueries.push_back({{*output, *input}, axisBits, mode, 0.0f});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createNormalizationHandleOnHost(dnn::DnnMemoryRef output,
                                                                         dnn::DnnMemoryRef input,
                                                                         int32_t axisBits,
                                                                         int32_t mode) {
    // The shapes are taken through describe, so an empty memory is recorded as absent here instead
    // of being locked.
    normalizationCreations.push_back({{describe(output, "createNormalizationHandle"),
                                       describe(input, "createNormalizationHandle")},
                                      axisBits,
                                      mode,
                                      0.0f});
    FakeOperatorCall call;
    // The mode and axis bits have to live in the handle, since neither the update nor the run is
    // given them again.
    call.mode = mode;
    call.axisMask = axisBits;
    return makeOperatorHandle(OperatorKind::Normalization, {output, input}, call);
}

bool FakeAcceleratorModule::updateNormalizationHandleOnHost(dnn::DnnHandleRef handle,
                                                            dnn::DnnMemoryRef output,
                                                            dnn::DnnMemoryRef input) {
    return rebindAxisOperator(OperatorKind::Normalization, handle, {output, input},
                              "updateNormalizationHandle");
}

void FakeAcceleratorModule::runNormalizationOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Normalization, "runNormalization");
    if (!h) throw FakeModuleMisuse("runNormalization: no normalization handle");
    // The input's shape, not the output's, decides how elements are grouped.
    const dnn::DimXYZW shape = lockMemory(h->memories[1], "runNormalization")->shape;
    // Recorded before the values are read, so a run that throws further on still leaves its shape
    // here.
    axisOperatorRunShapes.push_back(shape);
    // The result is built in its own vector before anything is written, so output and input may be
    // the same memory. Epsilon is 0 because modes 0 to 2 do not read it.
    writeMemory(h->memories[0], normalizeRecordGroups(readMemory(h->memories[1]), shape,
                                                      h->call.axisMask, h->call.mode, 0.0));
}

bool FakeAcceleratorModule::isScaleSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                   const dnn::DnnShapeDescriptor* input,
                                                   const dnn::DnnShapeDescriptor* scale,
                                                   int32_t axisMask,
                                                   const dnn::DnnShapeDescriptor* bias) {
    // All four descriptors are dereferenced, so a caller without a bias still has to pass a
    // descriptor for it.
    scaleQueries.push_back({{*output, *input, *scale, *bias}, axisMask, 0, 0.0f});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createScaleHandleOnHost(dnn::DnnMemoryRef output,
                                                                 dnn::DnnMemoryRef input,
                                                                 dnn::DnnMemoryRef scale,
                                                                 int32_t axisMask,
                                                                 dnn::DnnMemoryRef bias) {
    const char* what = "createScaleHandle";
    // An input or bias that is empty appears in this record as absent, which is how an in-place or
    // bias-free creation can be told from a full one.
    scaleCreations.push_back({{describe(output, what), describe(input, what), describe(scale, what),
                               describe(bias, what)},
                              axisMask,
                              0,
                              0.0f});
    FakeOperatorCall call;
    call.axisMask = axisMask;
    // Fixes the positions the run relies on: output 0, input 1, scale 2, bias 3. An empty memory
    // keeps its place, so the later ones do not move up.
    return makeOperatorHandle(OperatorKind::Scale, {output, input, scale, bias}, call);
}

bool FakeAcceleratorModule::updateScaleHandleOnHost(dnn::DnnHandleRef handle,
                                                    dnn::DnnMemoryRef output,
                                                    dnn::DnnMemoryRef input,
                                                    dnn::DnnMemoryRef scale,
                                                    dnn::DnnMemoryRef bias) {
    return rebindAxisOperator(OperatorKind::Scale, handle, {output, input, scale, bias},
                              "updateScaleHandle");
}

void FakeAcceleratorModule::runScaleOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Scale, "runScale");
    if (!h) throw FakeModuleMisuse("runScale: no scale handle");
    // An empty input memory: in place on the output.
    const dnn::DnnMemoryRef& source = h->memories[1].expired() ? h->memories[0] : h->memories[1];
    const dnn::DimXYZW shape = lockMemory(source, "runScale")->shape;
    axisOperatorRunShapes.push_back(shape);
    const std::vector<float> x = readMemory(source);
    const std::vector<float> scale = readMemory(h->memories[2]);
    // An empty vector stands for no bias and adds 0 to each element.
    const std::vector<float> bias =
        h->memories[3].expired() ? std::vector<float>() : readMemory(h->memories[3]);
    const RecordAxes axes(shape);
    std::vector<float> y(x.size());
    for (int64_t i = 0; i < static_cast<int64_t>(x.size()); ++i) {
        // The mask is used as a single bit here, not as a set: mask 4 picks the z coordinate, so
        // elements with the same z share a factor. A mask with several bits yields coordinate 0
        // and applies the first factor throughout.
        const auto c = static_cast<size_t>(axes.coordinateOf(i, h->call.axisMask));
        // Checked per element before the lookups. A list shorter than the axis is refused once a
        // coordinate passes its end; extra entries at the end are simply not used.
        if (c >= scale.size() || (!bias.empty() && c >= bias.size())) {
            throw FakeModuleMisuse("runScale: inconsistent memories");
        }
        // Widened to double before the multiplication, so there is one rounding to float at the
        // end. With x=2, factor 3 and bias 1 the result is 7.
        const double value = static_cast<double>(x[i]) * scale[c] + (bias.empty() ? 0.0 : bias[c]);
        y[i] = static_cast<float>(value);
    }
    // Written after the loop has finished, so a size mismatch leaves the output as it was, and the
    // in-place case never reads a value already scaled.
    writeMemory(h->memories[0], y);
}

dnn::DnnHandleRef FakeAcceleratorModule::createRootMeanSquareNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, uint32_t mask, float epsilon) {
    const char* what = "createRootMeanSquareNormalizationHandle";
    // The mode in this record is 0 although the run passes 3 to the group computation; the mask
    // and epsilon are the values that tell creations apart.
    rmsCreations.push_back(
        {{describe(output, what), describe(input, what)}, static_cast<int32_t>(mask), 0, epsilon});
    FakeOperatorCall call;
    // The mask is stored whole, and the run keeps its low four bits, those that have an axis in
    // the record.
    call.axisMask = static_cast<int32_t>(mask);
    call.epsilon = epsilon;
    return makeOperatorHandle(OperatorKind::RootMeanSquareNormalization, {output, input}, call);
}

bool FakeAcceleratorModule::updateRootMeanSquareNormalizationHandleOnHost(dnn::DnnHandleRef handle,
                                                                          dnn::DnnMemoryRef output,
                                                                          dnn::DnnMemoryRef input) {
    // Epsilon and mask stay those of the creation; a change of either needs a new handle.
    return rebindAxisOperator(OperatorKind::RootMeanSquareNormalization, handle, {output, input},
                              "updateRootMeanSquareNormalizationHandle");
}

void FakeAcceleratorModule::runRootMeanSquareNormalizationOnHost(dnn::DnnHandleRef handle) {
    const char* what = "runRootMeanSquareNormalization";
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::RootMeanSquareNormalization, what);
    if (!h) throw FakeModuleMisuse("runRootMeanSquareNormalization: no handle");
    // Grouping follows the input's shape, and the shape is noted before the computation as in the
    // other axis operations.
    const dnn::DimXYZW shape = lockMemory(h->memories[1], what)->shape;
    axisOperatorRunShapes.push_back(shape);
    // Bit 0 of the mask is the innermost axis: the record's bits read the same way.
    writeMemory(h->memories[0], normalizeRecordGroups(readMemory(h->memories[1]), shape,
                                                      h->call.axisMask & 15, 3, h->call.epsilon));
}

}  // namespace nodra::test
