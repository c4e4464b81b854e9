// The fake accelerator module's grid-sample operations, computed on the host; the stubs
// in fake_accelerator_module.cpp count each call and raise the faults asked for before
// they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Logs grid-sample queries and creations, and computes the sampled output when a handle is run.
// Creation packs the attributes and extents into the handle's call record, an update swaps the
// three bound memories, and a run unpacks the record, checks the memories against it and hands the
// arithmetic to gridSampleReference. The memories are bound in the order output, input, grid,
// which must hold at creation and update alike because the run picks them by index.
bool FakeAcceleratorModule::isGridSampleSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                        const dnn::DnnShapeDescriptor* input,
                                                        const dnn::DnnShapeDescriptor* grid,
                                                        int32_t n, int32_t c, int32_t spatialRank,
                                                        int32_t alignCorners, int32_t mode,
                                                        int32_t paddingMode) {
    if (!output || !input || !grid) throw FakeModuleMisuse("isGridSampleSupported: no record");
    gridSampleQueries.push_back({n, c, spatialRank, alignCorners, mode, paddingMode, {}, {}});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createGridSampleHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef grid, int32_t n, int32_t c,
    int32_t spatialRank, const int32_t* outputDims, const int32_t* inputDims, int32_t alignCorners,
    int32_t mode, int32_t paddingMode) {
    // The extents arrive as bare pointers, so the rank is bounded before it serves as their
    // length; each array must hold spatialRank values.
    if (spatialRank < 1 || spatialRank > 3 || !outputDims || !inputDims) {
        throw FakeModuleMisuse("createGridSampleHandle: spatial extents");
    }
    GridSampleCall call{n, c, spatialRank, alignCorners, mode, paddingMode, {}, {}};
    call.outputDims.assign(outputDims, outputDims + spatialRank);
    call.inputDims.assign(inputDims, inputDims + spatialRank);
    // The creation is logged before the handle is made, so the entry stays even if
    // makeOperatorHandle throws.
    gridSampleCreations.push_back(call);
    FakeOperatorCall record;
    record.mode = mode;
    record.axisMask = paddingMode;
    record.legacy = alignCorners != 0;
    // The run reads the extents back from this list: n, c, the input extents, then the output
    // extents. For n 1, c 3, a 4 by 5 input and a 2 by 6 output it is {1, 3, 4, 5, 2, 6}.
    record.masks = {n, c};
    record.masks.insert(record.masks.end(), call.inputDims.begin(), call.inputDims.end());
    record.masks.insert(record.masks.end(), call.outputDims.begin(), call.outputDims.end());
    return makeOperatorHandle(OperatorKind::GridSample, {output, input, grid}, record);
}

bool FakeAcceleratorModule::updateGridSampleHandleOnHost(dnn::DnnHandleRef handle,
                                                         dnn::DnnMemoryRef output,
                                                         dnn::DnnMemoryRef input,
                                                         dnn::DnnMemoryRef grid) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::GridSample, "updateGridSampleHandle");
    if (!h || !options_.updateAccepts) return false;
    // The attributes and extents stay as created, so memories with another element count are
    // accepted here and rejected by the run.
    h->memories = {output, input, grid};
    return true;
}

void FakeAcceleratorModule::runGridSampleOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::GridSample, "runGridSample");
    if (!h) throw FakeModuleMisuse("runGridSample: no grid-sample handle");
    const std::vector<int32_t>& m = h->call.masks;
    // Two entries are n and c and the rest splits evenly between input and output, so six entries
    // give rank (6 - 2) / 2 = 2.
    const size_t rank = (m.size() - 2) / 2;
    GridSampleShape shape;
    shape.n = m[0];
    shape.c = m[1];
    shape.in.assign(m.begin() + 2, m.begin() + 2 + static_cast<std::ptrdiff_t>(rank));
    shape.out.assign(m.begin() + 2 + static_cast<std::ptrdiff_t>(rank), m.end());
    const std::vector<float> xf = readMemory(h->memories[1]);
    const std::vector<float> gf = readMemory(h->memories[2]);
    int64_t inCount = shape.n * shape.c;
    int64_t outPositions = shape.n;
    for (size_t k = 0; k < rank; ++k) {
        inCount *= shape.in[k];
        outPositions *= shape.out[k];
    }
    // The grid carries one coordinate per spatial axis for each output position. The extents {1,
    // 3, 4, 5, 2, 6} need 60 input values, 12 positions, 24 grid values and 36 output values.
    if (static_cast<int64_t>(xf.size()) != inCount ||
        static_cast<int64_t>(gf.size()) != outPositions * static_cast<int64_t>(rank) ||
        static_cast<int64_t>(lockMemory(h->memories[0], "runGridSample")->count()) !=
            outPositions * shape.c) {
        throw FakeModuleMisuse("runGridSample: memories differ from the extents");
    }
    const std::vector<double> y = gridSampleReference(
        std::vector<double>(xf.begin(), xf.end()), std::vector<double>(gf.begin(), gf.end()), shape,
        h->call.mode, h->call.axisMask, h->call.legacy);
    writeMemory(h->memories[0], std::vector<float>(y.begin(), y.end()));
}

}  // namespace nodra::test
