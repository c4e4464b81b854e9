// The shared check of a layer against a plain double-precision reference. A test
// states the op once (an ONNX op type with its opset and attributes, or a Caffe layer
// type with its parameter block), its inputs and the reference; the harness writes a
// one-node model in protobuf text form, builds it through the real graph builder
// (op-name dispatch, the layer's builder, blob wiring, in-place use) and runs it
//   - on a CPU instance with one thread,
//   - on a CPU instance with several threads,
//   - through the fake accelerator module (where the layer has an accelerator path
//     the layer must run there; otherwise it must fall back to the CPU),
//   - on request, through a module of the Vulkan plug-in (FP32 or FP16 records),
// each configuration twice in a row (the second run reuses kernels and handles),
// comparing every output with the reference. ISA variants come from running the
// test file once per level (the `// nodra:isa-test` marker).
//
//   LayerHarness h(LayerOp::onnx("LeakyRelu", 16, "attribute { name: \"alpha\" f: 0.1 }"),
//                  {randomTensor("x", {2, 3, 40}, -4, 4)});
//   h.check(elementwise([](double x) { return x < 0 ? 0.1 * x : x; }), {Tolerance{1e-6}});
//
// Inputs of any element type (float32, float16, the integer types, bool, float64) are
// given as doubles: float32 and float16 inputs are fed as tensors of their type, the
// others as float32 values, as the network interface feeds them; constant inputs
// (ONNX initializers) travel as binary weights in their own type. Outputs are read in
// the type their host data is held in (computed tensors hold float32) and converted
// to double. A NaN in the reference matches a NaN output; infinities must match
// exactly. An exception in a configuration is reported as a failure with its trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/graph.h"
#include "dnn/dnn_accelerator_module.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"

namespace nodra::test {

struct HarnessTensor {
    std::string name;
    std::vector<int64_t> dims;  // empty: a scalar
    std::vector<double> values;
    int32_t datatype = 1;
    // ONNX: an initializer (its values in binary weights) instead of a graph input.
    bool constant = false;

    core::Shape shape() const;
};

// count(dims) values uniform in [low, high) from a fixed seed.
HarnessTensor randomTensor(const std::string& name, const std::vector<int64_t>& dims,
                           double low, double high, uint32_t seed = 1, int32_t datatype = 1);
HarnessTensor makeTensor(const std::string& name, const std::vector<int64_t>& dims,
                         std::vector<double> values, int32_t datatype = 1);

struct LayerOp {
    // An ONNX node; `attributes` is protobuf text of its "attribute { ... }" entries.
    static LayerOp onnx(std::string opType, int32_t opset, std::string attributes = "");
    // A Caffe layer; `params` is protobuf text of its parameter block(s).
    static LayerOp caffe(std::string type, std::string params = "");

    bool isCaffe = false;
    std::string type;
    int32_t opset = 0;
    std::string body;
    // Caffe only: the layer writes its one output over its input (top == bottom).
    bool inPlace = false;
};

// Protobuf text of an ONNX attribute entry of type INT or INTS, for LayerOp::onnx.
std::string intAttribute(const std::string& name, int64_t value);
std::string intsAttribute(const std::string& name, const std::vector<int64_t>& values);

struct HarnessOutput {
    std::vector<int64_t> dims;
    std::vector<double> values;
    int32_t datatype = 1;
};
using HarnessOutputs = std::vector<HarnessOutput>;

// Computes the expected outputs from the inputs, in double precision.
using Reference = std::function<HarnessOutputs(const std::vector<HarnessTensor>& inputs)>;
// One output of input 0's shape and type, f applied to every element.
Reference elementwise(std::function<double(double)> f);

struct Tolerance {
    double absolute = 1e-6;
    double relative = 1e-6;
};

// VulkanFp32 and VulkanFp16 run on a module of the Vulkan plug-in (a device record of
// that element type); CudaHost and CudaHostFp16 run on the FP32 and FP16 modules of
// the CUDA plug-in's host-emulation variant (the plug-in's code on its device-API
// fake). Tests ask for them in `paths`. Where the plug-in is not built or lists no
// device the test is skipped with the reason, after the other paths ran.
enum class HarnessPath {
    CpuOneThread,
    CpuThreads,
    Accelerator,
    VulkanFp32,
    VulkanFp16,
    CudaHost,
    CudaHostFp16
};

struct HarnessOptions {
    Tolerance tolerance;
    std::vector<HarnessPath> paths{HarnessPath::CpuOneThread, HarnessPath::CpuThreads,
                                   HarnessPath::Accelerator};
    uint32_t threads = 4;
    // Accelerator path: whether every layer must run on the module (display type
    // "..._DNN"); false: every layer must have fallen back to the CPU.
    bool onAccelerator = true;
    // Runs per configuration.
    int runs = 2;
    // The graph builder's fusion passes.
    bool fusion = false;
    // In-place buffer takeover (reuseInPlace with the in-place layer order).
    bool reuseInPlace = false;
    // ONNX: every graph input of type float reaches the op through a MatMul with a
    // constant identity matrix (exact; it runs on a module that has MatMul even for an
    // input in host memory), as a layer's output would: a layer whose inputs all lie
    // in host memory runs on the CPU beside a module, and one whose inputs are all
    // constant is computed once while the graph is built. The MatMul layers must run
    // on the module on the accelerator and Vulkan paths, whatever the op's placement.
    bool deviceInputs = false;
    // Vulkan paths: whether every layer must run on the module; unset: as
    // onAccelerator (the fake module's placement).
    std::optional<bool> onVulkan;
    // CudaHost paths: whether every layer must run on the module.
    bool onCudaHost = false;
    // CudaHost paths: graph inputs are set on the module's memories (the engine's
    // preload flag, as nodraSetDnnPreloadFlag sets it), so that a layer whose inputs
    // are graph inputs can run on the module; the FP16 record then holds them in half
    // precision (the reference takes them rounded).
    bool cudaHostPreload = false;
    // The FP16 record holds values in half precision: where its layers run on the
    // module, the reference is computed from the float32 inputs rounded to half, and
    // outputs are compared within this tolerance where it is wider than `tolerance`.
    Tolerance halfTolerance{2e-3, 2e-3};
};

// A module of the Vulkan plug-in on the first record of that element type, made the
// way the engine makes it (with the build tree's shader cache); null with the reason
// when the plug-in is not built or lists no such record.
std::shared_ptr<dnn::DnnAcceleratorModule> vulkanModule(bool fp16, std::string& why);

// The FP32 or FP16 module of the CUDA plug-in's host-emulation variant; null with
// the reason when it is not built.
std::shared_ptr<dnn::DnnAcceleratorModule> cudaHostModule(bool fp16, std::string& why);

// The options with both Vulkan records added to the paths.
HarnessOptions withVulkan(HarnessOptions options);
// The options with both records of the CUDA host-emulation variant added to the
// paths, the graph inputs set on the module (cudaHostPreload) and `onModule` as the
// layers' expected placement there.
HarnessOptions withCudaHost(HarnessOptions options, bool onModule);

// Options for a layer without an accelerator operation: on the accelerator
// configuration every layer must have fallen back to the CPU.
inline HarnessOptions cpuOnlyOptions(double absolute = 1e-6, double relative = 1e-6) {
    HarnessOptions options;
    options.tolerance = {absolute, relative};
    options.onAccelerator = false;
    return options;
}

class LayerHarness {
public:
    // outputNames: the node's outputs (ONNX; Caffe takes them as tops); empty names
    // are ONNX outputs left out. An input with an empty name is an omitted optional
    // ONNX input.
    LayerHarness(LayerOp op, std::vector<HarnessTensor> inputs,
                 std::vector<std::string> outputNames = {"y"});

    // The model in protobuf text form (with deviceInputs: the MatMul layers before the
    // op).
    std::string modelText(bool deviceInputs = false) const;
    // Builds the model on the instance (throws what the graph builder throws). The
    // graph keeps only a weak reference to the instance: keep it alive.
    std::unique_ptr<core::Graph> build(const std::shared_ptr<NodraInstance>& instance,
                                       const HarnessOptions& options = {}) const;
    // The same for a model given as protobuf text (ONNX or Caffe), with the binary
    // ONNX weights of its initializers when given.
    static std::unique_ptr<core::Graph> buildText(const std::string& text,
                                                  const std::shared_ptr<NodraInstance>& instance,
                                                  const HarnessOptions& options = {},
                                                  const std::string& weights = {});
    // The binary ONNX model that carries the values of the constant inputs (and the
    // identities of the deviceInputs MatMul layers).
    std::string weightModel(bool deviceInputs = false) const;
    // Writes the current input values into the graph inputs and predicts.
    void setInputs(core::Graph& graph) const;
    HarnessOutputs run(core::Graph& graph) const;
    // The graph's outputs in output order.
    static HarnessOutputs readOutputs(core::Graph& graph);

    // Every configuration of the options against the reference (gtest failures,
    // traced by configuration and run).
    void check(const Reference& reference, const HarnessOptions& options = {}) const;
    // One comparison (gtest failures).
    static void expectNear(const HarnessOutputs& expected, const HarnessOutputs& actual,
                           const Tolerance& tolerance);

    LayerOp op;
    std::vector<HarnessTensor> inputs;
    std::vector<std::string> outputNames;
};

// Prepares a check of the op on a module: the float inputs of rank 1 or more become
// graph inputs that reach the op through identity MatMul layers on the module
// (options.deviceInputs, set here); the others (other element types, scalars) become
// constants. Answers whether any input reaches the module. False: every input is
// constant, so the graph builder computes the layer once on the CPU and the module
// never sees it, whatever type name the layer shows.
bool routeInputsThroughModule(LayerHarness& harness, HarnessOptions& options);

// Builds the harness's model on a one-thread CPU instance and runs it once: the
// build or the run must fail with a NodraException of that status whose text holds
// `message` (gtest failures otherwise).
void expectRefused(const LayerHarness& harness, const std::string& message, int32_t status = -10);

// Element values as doubles from a blob, in its own element type.
std::vector<double> readBlobValues(core::Blob& blob);

}  // namespace nodra::test
