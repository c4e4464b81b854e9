// The fake accelerator module's resize operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Records the arguments of a resize support query and answers it from the options. Creation hands
// back an empty reference and update refuses whatever it is given, so no resize handle ever exists
// here and a run can only mean misuse, which throws. The closing helper puts a module behind an
// accelerator wrapper on a new instance, so that engine code under test reaches the fake.
bool FakeAcceleratorModule::isResizeSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* input,
                                                    const dnn::DnnShapeDescriptor* scale,
                                                    int32_t mode, int32_t nearestMode,
                                                    int32_t coordinateMode) {
    resizeQueries_.push_back(
        {output->dims, input->dims, scale->dims, mode, nearestMode, coordinateMode});
    return options_.resizeSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createResizeHandleOnHost(dnn::DnnMemoryRef,
                                                                  dnn::DnnMemoryRef,
                                                                  dnn::DnnMemoryRef, int32_t,
                                                                  int32_t, int32_t) {
    return {};
}

bool FakeAcceleratorModule::updateResizeHandleOnHost(dnn::DnnHandleRef, dnn::DnnMemoryRef,
                                                     dnn::DnnMemoryRef, dnn::DnnMemoryRef) {
    return false;
}

void FakeAcceleratorModule::runResizeOnHost(dnn::DnnHandleRef) {
    throw FakeModuleMisuse("runResize: the fake makes no resize handle");
}

std::shared_ptr<NodraInstance> makeInstanceWithAccelerator(
    std::shared_ptr<dnn::DnnAcceleratorModule> module, uint32_t threadNum) {
    auto instance = std::make_shared<NodraInstance>(threadNum);
    // The wrapper takes over the caller's pointer by move; a test that wants to inspect the module
    // later must keep its own copy.
    instance->setAcceleratorWrapper(std::make_shared<DnnAcceleratorWrapper>(std::move(module)));
    return instance;
}

}  // namespace nodra::test
