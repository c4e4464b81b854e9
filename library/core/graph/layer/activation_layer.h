// The base of the element-wise activation layers. It does everything that is the
// same for all of them: blob checks, shape and element-type inference, in-place use,
// the CPU loop (the kernel object applied block by block over the thread pool) and
// the accelerator path (an argument object describing the activation, one operator
// handle updated in place on later runs). A concrete activation supplies its type
// name, its kernel object, its argument object and the kernel's type test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"
#include "core/simd/activation.h"
#include "core/base/tensor.h"

namespace nodra::core {

class ActivationLayer : public DNNLayerBase {
public:
    // The base of every activation builder.
    class ActivationBuilderBase : public LayerBuilder {
    public:
        // The activation's type name, as the layer reports it (e.g. "ReLU").
        virtual std::string getTypeName() = 0;
    };

    ActivationLayer();
    ~ActivationLayer() override;

    // Exactly one input and one output, no sequence input.
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // Checks and output shapes follow the input shapes and types alone.
    bool reshapeFollowsInputShapes() override { return true; }
    InplaceBlobMap getInplaceBlobMap() override;
    bool isDnnSupported() override;
    // False while an input after the first is present but holds no data yet.
    bool prepareCpu() override;
    void releaseDnn() override;
    // An empty input gives an empty output and nothing is computed.
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    // Makes the operator handle, or re-binds the current one to these memories (an
    // empty input memory: in place on the output).
    virtual void prepareActivationHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input);
    // A new argument object of the module for this activation; empty when the module
    // has no operation for it (the layer then stays on the CPU).
    virtual dnn::DnnActivationArgsRef makeDnnArgs() = 0;
    // The CPU kernel object for the element type (the shape is for kernels that
    // depend on positions).
    virtual std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                                const Shape& shape) = 0;
    virtual bool isSimdTypeSupported(int32_t datatype, const Shape& shape);
    // The element loop: output = f(input), block by block over the thread pool.
    virtual void computeActivationCpu(core::Tensor& output,
                                      const core::ConstTensor& input);
    virtual bool canRunInPlace() { return true; }

    // Makes the kernel object unless the one held was made for this shape.
    void prepareSimdActivation(int32_t datatype, const Shape& shape);
    // The module's answer for the argument object (empty: unsupported).
    bool queryDnnSupport(const dnn::DnnActivationArgsRef& args);

    const std::shared_ptr<simd::Activation>& getSimdActivation() const { return simdActivation_; }
    const dnn::DnnActivationArgsRef& getDnnArgs() const { return dnnArgs_; }

protected:
    dnn::DnnActivationArgsRef dnnArgs_;
    std::shared_ptr<simd::Activation> simdActivation_;
    // simdActivation_ as an element-wise kernel (null when it is another kind), cast
    // once when the kernel is made rather than on every run.
    std::shared_ptr<simd::ActivationNormal> simdNormal_;
    Shape simdShape_;
};

// Hands a still existing argument object back to the module; the reference is
// dropped in every case.
void releaseDnnActivationArgs(const std::shared_ptr<dnn::DnnAcceleratorModule>& module,
                              dnn::DnnActivationArgsRef& args);

}  // namespace nodra::core
