// The fake accelerator module's depth-to-space and space-to-depth operations, computed
// on the host; the stubs in fake_accelerator_module.cpp count each call and raise the
// faults asked for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Answers depth-to-space and space-to-depth calls with plain host arithmetic on float copies of
// the records. The support queries log their arguments and answer from the options, while create,
// update and run each forward to one shared helper that takes the operator kind. A handle must be
// created first, since creation stores the block size and channel order that a run reads back. An
// update swaps only the memories. Both directions share one index mapping and differ only in which
// side is read and which is written.
bool FakeAcceleratorModule::isDepthToSpaceSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                          const dnn::DnnShapeDescriptor* input,
                                                          int32_t blocksize, int32_t dcr) {
    depthSpaceQueries.push_back({false, output->dims, input->dims, blocksize, dcr});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createDepthToSpaceHandleOnHost(dnn::DnnMemoryRef output,
                                                                        dnn::DnnMemoryRef input,
                                                                        int32_t blocksize,
                                                                        int32_t dcr) {
    // The two empty dims are placeholders that depthSpaceCreate fills in from the memories'
    // shapes.
    return depthSpaceCreate(OperatorKind::DepthToSpace, {false, {}, {}, blocksize, dcr}, output,
                            input);
}

bool FakeAcceleratorModule::updateDepthToSpaceHandleOnHost(dnn::DnnHandleRef handle,
                                                           dnn::DnnMemoryRef output,
                                                           dnn::DnnMemoryRef input) {
    return depthSpaceUpdate(OperatorKind::DepthToSpace, handle, output, input,
                            "updateDepthToSpaceHandle");
}

void FakeAcceleratorModule::runDepthToSpaceOnHost(dnn::DnnHandleRef handle) {
    depthSpaceRun(OperatorKind::DepthToSpace, handle, "runDepthToSpace");
}

bool FakeAcceleratorModule::isSpaceToDepthSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                          const dnn::DnnShapeDescriptor* input,
                                                          int32_t blocksize) {
    // The leading true marks a space-to-depth entry in the list both operations share. The query
    // is logged before the answer, so a refused one is still visible to a test.
    depthSpaceQueries.push_back({true, output->dims, input->dims, blocksize, 0});
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createSpaceToDepthHandleOnHost(dnn::DnnMemoryRef output,
                                                                        dnn::DnnMemoryRef input,
                                                                        int32_t blocksize) {
    // The logged call carries 0 for the order because this operation takes no such argument. The
    // handle still runs in DCR order, since depthSpaceCreate sets its mode to 1 for this kind.
    return depthSpaceCreate(OperatorKind::SpaceToDepth, {true, {}, {}, blocksize, 0}, output,
                            input);
}

bool FakeAcceleratorModule::updateSpaceToDepthHandleOnHost(dnn::DnnHandleRef handle,
                                                           dnn::DnnMemoryRef output,
                                                           dnn::DnnMemoryRef input) {
    return depthSpaceUpdate(OperatorKind::SpaceToDepth, handle, output, input,
                            "updateSpaceToDepthHandle");
}

void FakeAcceleratorModule::runSpaceToDepthOnHost(dnn::DnnHandleRef handle) {
    depthSpaceRun(OperatorKind::SpaceToDepth, handle, "runSpaceToDepth");
}

dnn::DnnHandleRef FakeAcceleratorModule::depthSpaceCreate(OperatorKind kind, DepthSpaceCall call,
                                                          dnn::DnnMemoryRef output,
                                                          dnn::DnnMemoryRef input) {
    call.output = lockMemory(output, "createDepthSpaceHandle")->shape;
    call.input = lockMemory(input, "createDepthSpaceHandle")->shape;
    // The run divides by the block size, so a value below 1 is refused here, before the creation
    // is logged.
    if (call.blocksize < 1) throw FakeModuleMisuse("createDepthSpaceHandle: block size");
    depthSpaceCreations.push_back(call);
    FakeOperatorCall record;
    // SpaceToDepth is the inverse of the DCR order.
    record.mode = kind == OperatorKind::SpaceToDepth ? 1 : call.dcr;
    // The general operator record has no block size field in use here, so axisMask carries it;
    // depthSpaceRun must read it back from the same field.
    record.axisMask = call.blocksize;
    // Output goes first and input second, and depthSpaceRun relies on that order when it indexes
    // memories.
    return makeOperatorHandle(kind, {output, input}, record);
}

bool FakeAcceleratorModule::depthSpaceUpdate(OperatorKind kind, const dnn::DnnHandleRef& handle,
                                             dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
                                             const char* what) {
    std::shared_ptr<Handle> h = operatorHandle(handle, kind, what);
    // A missing handle and an option that declines updates look the same to the caller: false,
    // with the handle's memories left as they were.
    if (!h || !options_.updateAccepts) return false;
    // Block size and order stay as created. The shapes are read again at each run, so the new
    // memories may have other extents.
    h->memories = {output, input};
    return true;
}

void FakeAcceleratorModule::depthSpaceRun(OperatorKind kind, const dnn::DnnHandleRef& handle,
                                          const char* what) {
    std::shared_ptr<Handle> h = operatorHandle(handle, kind, what);
    // An update reports a missing handle with false, but running one is misuse and throws.
    if (!h) throw FakeModuleMisuse(std::string(what) + ": no handle of the operator");
    const int64_t b = h->call.axisMask;
    const bool dcr = h->call.mode != 0;
    const std::vector<float> source = readMemory(h->memories[1]);
    const std::array<int64_t, 4> in = extentsOf(lockMemory(h->memories[1], what)->shape);
    const std::array<int64_t, 4> out = extentsOf(lockMemory(h->memories[0], what)->shape);
    std::vector<float> result(static_cast<size_t>(out[0] * out[1] * out[2] * out[3]));
    // Both operations only move elements, so the input and output must hold equally many, and the
    // data read must match the input's extents.
    if (static_cast<int64_t>(source.size()) != in[0] * in[1] * in[2] * in[3] ||
        result.size() != source.size()) {
        throw FakeModuleMisuse(std::string(what) + ": records of different sizes");
    }
    // Walk the [N, C, H, W] side with the channel blocks (the input of DepthToSpace,
    // the output of SpaceToDepth) and map each element to the spatial side.
    const std::array<int64_t, 4>& deep = kind == OperatorKind::DepthToSpace ? in : out;
    // Channels on the spatial side: 8 deep channels with block size 2 leave 2.
    const int64_t channels = deep[1] / (b * b);
    const int64_t height = deep[2];
    const int64_t width = deep[3];
    for (int64_t n = 0; n < deep[0]; ++n) {
        for (int64_t k = 0; k < deep[1]; ++k) {
            // Block offsets (i, j) and spatial-side channel c of deep channel k.
            const int64_t c = dcr ? k % channels : k / (b * b);
            // With 8 deep channels and block size 2, k = 5 gives c = 1 in either order. DCR gives
            // block 2, so (i, j) = (1, 0); the other order gives block 1, so (i, j) = (0, 1).
            const int64_t block = dcr ? k / channels : k % (b * b);
            const int64_t i = block / b;
            const int64_t j = block % b;
            for (int64_t y = 0; y < height; ++y) {
                for (int64_t x = 0; x < width; ++x) {
                    const size_t deepIndex =
                        static_cast<size_t>(((n * deep[1] + k) * height + y) * width + x);
                    // Row y * b + i and column x * b + j of a plane b times as high and wide. With
                    // height 2, width 3, b = 2, n = 0, c = 1, y = 1, x = 2, i = 1 and j = 0, this
                    // is (4 + 3) * 6 + 4 = 46, paired with deep index 35 for k = 5.
                    const size_t flatIndex = static_cast<size_t>(
                        ((n * channels + c) * height * b + y * b + i) * width * b + x * b + j);
                    if (kind == OperatorKind::DepthToSpace) {
                        result[flatIndex] = source[deepIndex];
                    } else {
                        result[deepIndex] = source[flatIndex];
                    }
                }
            }
        }
    }
    // Written only after the whole input has been copied and mapped, so an output that shares
    // storage with the input does not disturb the result.
    writeMemory(h->memories[0], result);
}

}  // namespace nodra::test
