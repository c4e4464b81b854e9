/*
 * Builds a model around a single operator, runs it through the engine on several execution paths
 * and compares the outputs with a reference function. LayerHarness::check drives this: for each
 * requested path it makes an instance, builds a graph from modelText() plus the binary weights of
 * weightModel(), and then run() sets the inputs, predicts and reads the outputs for expectNear().
 * Tensor values are held as double throughout; pack() and unpack() convert them to and from
 * element-type bytes. The text model and the binary weights are written separately but describe
 * the same initializers, so names, extents and types must agree between the two.
 */
#include "support/layer_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_base.h"
#include "runtime/environment_list.h"
#include "support/fake_accelerator_module.h"
#include "support/proto_bytes.h"
#include "support/vulkan_environment.h"
#include "util/blob_data_source.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "util/model_format/model_reader.h"
#include "util/weight_cache_globals.h"

namespace nodra::test {

namespace {

using core::Blob;
using core::Graph;
using core::Shape;

// The product of the extents: {2, 3, 4} gives 24, an empty list gives 1 (a scalar holds one
// value), and a single 0 makes the whole count 0. Extents must not be negative, because each is
// cast to size_t.
size_t countOf(const std::vector<int64_t>& dims) {
    size_t n = 1;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

// Converts to an integer type without an out-of-range cast, which C++ leaves undefined. NaN
// becomes 0, values beyond the range stick to its ends, and the rest truncates toward zero: for
// uint8_t, 300 gives 255, -5 gives 0 and 2.7 gives 2. The >= matters for 64-bit types: INT64_MAX
// rounds up to 2^63 as a double, which no longer fits, so equality has to return max() as well.
template <typename T>
T saturate(double v) {
    if (std::isnan(v)) return T(0);
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) {
        return std::numeric_limits<T>::lowest();
    }
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

// Replaces the contents of bytes with the saturated values in host byte order. The copy goes
// through memcpy because a byte buffer may not simply be accessed as T.
template <typename T>
void packAs(std::vector<uint8_t>& bytes, const std::vector<double>& values) {
    bytes.resize(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); ++i) {
        const T v = saturate<T>(values[i]);
        std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
    }
}

// The values in the element type's bytes.
std::vector<uint8_t> pack(int32_t datatype, const std::vector<double>& values) {
    std::vector<uint8_t> bytes;
    switch (datatype) {
        // The floating-point types do not go through packAs: saturate would turn NaN into 0 and an
        // infinity into the largest finite value, and tests need both to reach the layer
        // unchanged.
        case util::kDatatypeFloat32: {
            bytes.resize(values.size() * 4);
            for (size_t i = 0; i < values.size(); ++i) {
                const auto v = static_cast<float>(values[i]);
                std::memcpy(bytes.data() + i * 4, &v, 4);
            }
            break;
        }
        case util::kDatatypeFloat64: {
            bytes.resize(values.size() * 8);
            std::memcpy(bytes.data(), values.data(), bytes.size());
            break;
        }
        case util::kDatatypeFloat16: {
            // The half converter takes float input, so the doubles are narrowed to float first and
            // then to half.
            std::vector<float> f(values.begin(), values.end());
            bytes.resize(values.size() * 2);
            util::convertFloatToHalf(reinterpret_cast<uint16_t*>(bytes.data()), f.data(),
                                     f.size());
            break;
        }
        case util::kDatatypeUint8: packAs<uint8_t>(bytes, values); break;
        case util::kDatatypeInt8: packAs<int8_t>(bytes, values); break;
        case util::kDatatypeUint16: packAs<uint16_t>(bytes, values); break;
        case util::kDatatypeInt16: packAs<int16_t>(bytes, values); break;
        case util::kDatatypeInt32: packAs<int32_t>(bytes, values); break;
        case util::kDatatypeInt64: packAs<int64_t>(bytes, values); break;
        case util::kDatatypeUint32: packAs<uint32_t>(bytes, values); break;
        case util::kDatatypeUint64: packAs<uint64_t>(bytes, values); break;
        case util::kDatatypeBool: {
            bytes.resize(values.size());
            // Anything other than zero counts as true, so 0.4, -1 and NaN are all stored as 1.
            for (size_t i = 0; i < values.size(); ++i) bytes[i] = values[i] != 0.0 ? 1 : 0;
            break;
        }
        default:
            throw std::invalid_argument("layer harness: element type " +
                                        util::datatypeName(datatype) + " not supported");
    }
    return bytes;
}

// The caller sizes values beforehand, and data must hold at least that many elements of T.
// Integers beyond 2^53 in magnitude may lose their low digits in the double.
template <typename T>
void unpackAs(std::vector<double>& values, const void* data) {
    for (size_t i = 0; i < values.size(); ++i) {
        T v;
        std::memcpy(&v, static_cast<const uint8_t*>(data) + i * sizeof(T), sizeof(T));
        values[i] = static_cast<double>(v);
    }
}

// Integer and bool blobs: their host views hold float32 values (the layers compute
// in float32 and the blob views convert only between float32 and float16).
bool holdsAsFloat(int32_t datatype) {
    return datatype != util::kDatatypeFloat32 && datatype != util::kDatatypeFloat16 &&
           datatype != util::kDatatypeFloat64;
}

// The inverse of pack() for values the element type can represent. The type given must be the one
// the bytes are really in, which for a computed blob can differ from its declared type;
// readBlobValues works that out before calling.
std::vector<double> unpack(int32_t datatype, const void* data, size_t count) {
    std::vector<double> values(count);
    switch (datatype) {
        case util::kDatatypeFloat32: unpackAs<float>(values, data); break;
        case util::kDatatypeFloat64: unpackAs<double>(values, data); break;
        case util::kDatatypeFloat16: {
            std::vector<float> f(count);
            util::convertHalfToFloat(f.data(), static_cast<const uint16_t*>(data), count);
            for (size_t i = 0; i < count; ++i) values[i] = f[i];
            break;
        }
        case util::kDatatypeUint8: unpackAs<uint8_t>(values, data); break;
        case util::kDatatypeInt8: unpackAs<int8_t>(values, data); break;
        case util::kDatatypeUint16: unpackAs<uint16_t>(values, data); break;
        case util::kDatatypeInt16: unpackAs<int16_t>(values, data); break;
        case util::kDatatypeInt32: unpackAs<int32_t>(values, data); break;
        case util::kDatatypeInt64: unpackAs<int64_t>(values, data); break;
        case util::kDatatypeUint32: unpackAs<uint32_t>(values, data); break;
        case util::kDatatypeUint64: unpackAs<uint64_t>(values, data); break;
        case util::kDatatypeBool: unpackAs<uint8_t>(values, data); break;
        default:
            throw std::invalid_argument("layer harness: element type " +
                                        util::datatypeName(datatype) + " not supported");
    }
    return values;
}

// Puts the text between quotes without escaping, so names must not contain quotes or backslashes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Enough digits to read back the same double.
std::string number(double v) {
    std::ostringstream out;
    out.precision(17);
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    out << v;
    return out.str();
}

// The type entry of a graph input. For empty dims the shape block is still written but holds no
// dim, which in ONNX means a known rank of 0, a scalar, and not an unknown shape.
std::string valueInfo(const HarnessTensor& t) {
    std::ostringstream out;
    out << "type { tensor_type { elem_type: " << t.datatype << " shape {";
    for (int64_t d : t.dims) out << " dim { dim_value: " << d << " }";
    out << " } } }";
    return out.str();
}

// The description of an initializer in the text model; its values come with the
// binary weights (weightModel).
std::string initializer(const HarnessTensor& t) {
    std::ostringstream out;
    out << "initializer { name: " << quoted(t.name);
    for (int64_t d : t.dims) out << " dims: " << d;
    out << " data_type: " << t.datatype << " }";
    return out.str();
}

// The text check() uses to mark which path a failure belongs to. The switch has no default, so
// that compilers which warn about unhandled enumerators can point out a path added without a name.
const char* pathName(HarnessPath path) {
    switch (path) {
        case HarnessPath::CpuOneThread: return "cpu, 1 thread";
        case HarnessPath::CpuThreads: return "cpu, several threads";
        case HarnessPath::Accelerator: return "fake accelerator";
        case HarnessPath::VulkanFp32:
            return "Vulkan, FP32 record";
        case HarnessPath::VulkanFp16:
            return "Vulkan, FP16 record";
        case HarnessPath::CudaHost:
            return "CUDA host emulation, FP32 record";
        case HarnessPath::CudaHostFp16:
            return "CUDA host emulation, FP16 record";
    }
    return "?";
}

// The inputs with their float32 values rounded to half precision (as the FP16
// record holds them).
// The inputs that go through a MatMul with the identity under
// HarnessOptions::deviceInputs, and the identity's side (the input's last extent).
bool viaDevice(const HarnessTensor& t, bool deviceInputs) {
    // modelText, weightModel, build and roundedToHalf all rely on this one test, so the MatMul
    // node, its identity weights and the expected rounding stay in step. The literal 1 is ONNX's
    // FLOAT. A scalar is excluded because it has no last extent to size the identity with, and an
    // empty name because it stands for an omitted input.
    return deviceInputs && !t.constant && !t.name.empty() && t.datatype == 1 && !t.dims.empty();
}

// The float inputs rounded to half precision; with `onlyViaDevice` only those that
// reach the op through the deviceInputs MatMul layers.
std::vector<HarnessTensor> roundedToHalf(std::vector<HarnessTensor> inputs, bool onlyViaDevice) {
    // The list was taken by value, so the caller's inputs keep their full precision for the other
    // paths.
    for (HarnessTensor& t : inputs) {
        if (t.datatype != 1 || (onlyViaDevice && !viaDevice(t, true))) continue;
        for (double& v : t.values) {
            // Rounds through float first, as the engine gets float32 input before any half
            // conversion. For example 0.1 comes back as 0.0999755859375, and the reference then
            // has to be evaluated on that value.
            const float f = static_cast<float>(v);
            uint16_t h = 0;
            util::convertFloatToHalf(&h, &f, 1);
            v = util::halfToFloat(h);
        }
    }
    return inputs;
}

}  // namespace

// An empty dims list stands for a scalar here, and is mapped explicitly instead of being handed to
// the Shape constructor.
Shape HarnessTensor::shape() const {
    if (dims.empty()) return Shape::makeScalar();
    return Shape(dims);
}

HarnessTensor randomTensor(const std::string& name, const std::vector<int64_t>& dims, double low,
                           double high, uint32_t seed, int32_t datatype) {
    // A fixed seed makes the values repeatable from run to run with the same standard library. The
    // sequence of mt19937 is specified by the standard, but the mapping of
    // uniform_real_distribution is not, so expected numbers should not be hard-coded from it.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> dist(low, high);
    std::vector<double> values(countOf(dims));
    for (double& v : values) {
        v = dist(engine);
        // The element type's own value, so that the reference sees what the layer reads.
        if (datatype == util::kDatatypeFloat32) v = static_cast<float>(v);
    }
    // The remaining types make a round trip through their bytes, so values holds exactly what can
    // be stored: 3.7 becomes 3 for an integer type, and each nonzero draw becomes 1 for bool. The
    // packed temporary lives until the end of the full expression, so the pointer stays valid
    // while unpack reads it.
    if (datatype != util::kDatatypeFloat32 && datatype != util::kDatatypeFloat64) {
        values = unpack(datatype, pack(datatype, values).data(), values.size());
    }
    return makeTensor(name, dims, std::move(values), datatype);
}

HarnessTensor makeTensor(const std::string& name, const std::vector<int64_t>& dims,
                         std::vector<double> values, int32_t datatype) {
    HarnessTensor t;
    t.name = name;
    t.dims = dims;
    t.values = std::move(values);
    t.datatype = datatype;
    return t;
}

std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" type: INT i: " + std::to_string(value) + " }";
}

// A repeated field in protobuf text is written once per element, so {1, 2} yields " ints: 1 ints:
// 2". An empty list leaves an attribute that has a type but no elements.
std::string intsAttribute(const std::string& name, const std::vector<int64_t>& values) {
    std::string text = "attribute { name: \"" + name + "\" type: INTS";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " }";
}

// The attributes are pasted unchanged inside the braces of the node, so they must be whole
// protobuf text entries such as those from intAttribute and intsAttribute.
LayerOp LayerOp::onnx(std::string opType, int32_t opset, std::string attributes) {
    LayerOp op;
    op.type = std::move(opType);
    op.opset = opset;
    op.body = std::move(attributes);
    return op;
}

// The params are pasted unchanged inside the braces of the layer. The opset is left alone, as
// modelText writes it for ONNX operators only.
LayerOp LayerOp::caffe(std::string type, std::string params) {
    LayerOp op;
    op.isCaffe = true;
    op.type = std::move(type);
    op.body = std::move(params);
    return op;
}

// Builds a reference that maps f over the first input and keeps its shape and element type;
// further inputs are ignored. The function is captured by copy because the returned closure
// outlives this call. With no inputs, at(0) throws std::out_of_range.
Reference elementwise(std::function<double(double)> f) {
    return [f](const std::vector<HarnessTensor>& inputs) {
        HarnessOutput out;
        out.dims = inputs.at(0).dims;
        out.datatype = inputs.at(0).datatype;
        out.values.reserve(inputs.at(0).values.size());
        for (double x : inputs.at(0).values) out.values.push_back(f(x));
        return HarnessOutputs{out};
    };
}

LayerHarness::LayerHarness(LayerOp op, std::vector<HarnessTensor> inputs,
                           std::vector<std::string> outputNames)
    : op(std::move(op)), inputs(std::move(inputs)), outputNames(std::move(outputNames)) {}

// Writes the model as protobuf text, in Caffe or ONNX form. deviceInputs has an effect on the ONNX
// form only.
std::string LayerHarness::modelText(bool deviceInputs) const {
    std::ostringstream out;
    if (op.isCaffe) {
        out << "name: \"net\"\n";
        for (const HarnessTensor& t : inputs) {
            out << "layer { name: " << quoted(t.name) << " type: \"Input\" top: "
                << quoted(t.name) << " input_param { shape {";
            for (int64_t d : t.dims) out << " dim: " << d;
            out << " } } }\n";
        }
        out << "layer { name: \"layer\" type: " << quoted(op.type);
        for (const HarnessTensor& t : inputs) out << " bottom: " << quoted(t.name);
        // An in-place layer names its first input as its top, which is how Caffe expresses it;
        // outputNames is not used then.
        if (op.inPlace) {
            out << " top: " << quoted(inputs.at(0).name);
        } else {
            for (const std::string& name : outputNames) out << " top: " << quoted(name);
        }
        out << " " << op.body << " }\n";
        return out.str();
    }
    out << "ir_version: 8\nopset_import { domain: \"\" version: " << op.opset << " }\ngraph {\n";
    for (const HarnessTensor& t : inputs) {
        // Multiplying by an identity leaves the values as they are but makes a layer compute them,
        // so the operator under test receives a computed tensor instead of a graph input. An input
        // x of shape [2, 3] gets a 3 x 3 x_identity and arrives as x_on_module, still [2, 3].
        if (!viaDevice(t, deviceInputs)) continue;
        const int64_t side = t.dims.back();
        out << "  node { input: " << quoted(t.name) << " input: " << quoted(t.name + "_identity")
            << " output: " << quoted(t.name + "_on_module") << " op_type: \"MatMul\" }\n";
        out << "  initializer { name: " << quoted(t.name + "_identity") << " dims: " << side
            << " dims: " << side << " data_type: 1 }\n";
    }
    out << "  node {";
    // Each input keeps its position, also one with an empty name: input: "" is how ONNX marks an
    // omitted optional input, and dropping it would shift the ones after it.
    for (const HarnessTensor& t : inputs)
        out << " input: " << quoted(viaDevice(t, deviceInputs) ? t.name + "_on_module" : t.name);
    for (const std::string& name : outputNames) out << " output: " << quoted(name);
    out << " op_type: " << quoted(op.type) << " " << op.body << " }\n";
    for (const HarnessTensor& t : inputs) {
        // An omitted input has a place in the node only; it is declared neither as an initializer
        // nor as a graph input.
        if (t.name.empty()) continue;
        if (t.constant) {
            out << "  " << initializer(t) << "\n";
        } else {
            out << "  input { name: " << quoted(t.name) << " " << valueInfo(t) << " }\n";
        }
    }
    // An output with an empty name is one the node does not produce for anybody, so it is not
    // listed as a graph output.
    for (const std::string& name : outputNames) {
        if (!name.empty()) out << "  output { name: " << quoted(name) << " }\n";
    }
    out << "}\n";
    return out.str();
}

// Generates the binary weights only when an ONNX model has initializers to fill, either from named
// constants or from the identities of deviceInputs. Otherwise an empty string tells buildText that
// there are none.
std::unique_ptr<Graph> LayerHarness::build(const std::shared_ptr<NodraInstance>& instance,
                                           const HarnessOptions& options) const {
    bool constants = false;
    for (const HarnessTensor& t : inputs)
        constants =
            constants || (t.constant && !t.name.empty()) || viaDevice(t, options.deviceInputs);
    return buildText(modelText(options.deviceInputs), instance, options,
                     constants && !op.isCaffe ? weightModel(options.deviceInputs) : std::string());
}

// Encodes by hand a minimal binary ONNX model that holds nothing but initializers. The names have
// to match those in modelText, including the _identity suffix.
std::string LayerHarness::weightModel(bool deviceInputs) const {
    // ModelProto.graph (7) holding one TensorProto initializer (5) per constant:
    // dims (1), data_type (2), name (8), raw_data (9).
    test::ProtoBytes graph;
    for (const HarnessTensor& t : inputs) {
        if (!t.constant || t.name.empty()) continue;
        std::vector<uint64_t> dims(t.dims.begin(), t.dims.end());
        const std::vector<uint8_t> bytes = pack(t.datatype, t.values);
        test::ProtoBytes tensor;
        // A scalar leaves the dims field out altogether, since a TensorProto without dims has rank
        // 0.
        if (!dims.empty()) tensor.packedVarints(1, dims);
        tensor.varint(2, static_cast<uint64_t>(t.datatype))
            .bytes(8, t.name)
            .bytes(9, std::string(bytes.begin(), bytes.end()));
        graph.message(5, tensor);
    }
    for (const HarnessTensor& t : inputs) {
        if (!viaDevice(t, deviceInputs)) continue;
        const auto side = static_cast<uint64_t>(t.dims.back());
        // Zeros with ones on the diagonal, in row-major order: for side 3 the ones are at indices
        // 0, 4 and 8.
        std::vector<double> identity(side * side, 0.0);
        for (uint64_t i = 0; i < side; ++i) identity[i * side + i] = 1.0;
        const std::vector<uint8_t> bytes = pack(1, identity);
        graph.message(5, test::ProtoBytes()
                             .packedVarints(1, {side, side})
                             .varint(2, 1)
                             .bytes(8, t.name + "_identity")
                             .bytes(9, std::string(bytes.begin(), bytes.end())));
    }
    return test::ProtoBytes().varint(1, 8).message(7, graph).str();
}

// Builds a graph from any model text, with optional binary weights. The weights are given to the
// builder before build() so that the initializers named in the text can get their values.
std::unique_ptr<Graph> LayerHarness::buildText(const std::string& text,
                                               const std::shared_ptr<NodraInstance>& instance,
                                               const HarnessOptions& options,
                                               const std::string& weights) {
    auto stream = std::make_shared<std::istringstream>(text);
    core::GraphBuilder builder(util::protobuf_model::openModelStream(stream));
    if (!weights.empty()) {
        // The bytes are moved into shared ownership because the data source gets a raw pointer
        // into them; the owner is passed along with the pointer so that the two can be kept
        // together.
        auto owner = std::make_shared<std::string>(weights);
        std::istringstream weightStream(*owner);
        builder.setOnnxWeights(util::protobuf_model::readOnnxModel(
            weightStream, util::protobuf_model::makeMemoryDataSource(owner->data(), owner->size(),
                                                                    owner)));
    }
    auto parameter = core::makeGraphParameter();
    parameter->fusion = options.fusion ? 1 : 0;
    // One option switches both settings, so a test either turns on in-place reuse together with
    // its ordering or neither of them.
    parameter->reuseInPlace = options.reuseInPlace ? 1 : 0;
    parameter->inPlaceOrder = options.reuseInPlace ? 1 : 0;
    return builder.build(instance, {}, parameter);
}

// Matches the graph's inputs to the harness inputs by name, not by position, because constants and
// omitted inputs take up places in the harness list that the graph does not have. A graph input
// without a match is a mistake in the test setup and throws std::logic_error.
void LayerHarness::setInputs(Graph& graph) const {
    // Graph inputs follow the model's input order; initializers are not among them.
    for (size_t i = 0; i < graph.inputCount(); ++i) {
        std::shared_ptr<Blob> blob = graph.getBlobManager().getInput(i);
        const HarnessTensor* source = nullptr;
        for (const HarnessTensor& t : inputs) {
            if (t.name == blob->getName() && !t.constant) source = &t;
        }
        if (source == nullptr) {
            throw std::logic_error("layer harness: no values for graph input " + blob->getName());
        }
        const Shape shape = source->shape();
        // With no elements there is no data to copy, so only the shape is set.
        if (shape.isEmpty()) {
            graph.setInputShape(static_cast<uint32_t>(i), shape);
            continue;
        }
        if (holdsAsFloat(source->datatype)) {
            // Integer and bool inputs live in float32 host views, as the C interface
            // writes them.
            const std::vector<float> floats(source->values.begin(), source->values.end());
            // This call takes a size in bytes and no shape, so the extents come from those
            // declared in the model text.
            graph.setInputBlobData(static_cast<uint32_t>(i), floats.data(), floats.size() * 4);
            continue;
        }
        const std::vector<uint8_t> bytes = pack(source->datatype, source->values);
        // Only float64 gets past this test, because the integer and bool types were handled above.
        if (source->datatype == util::kDatatypeFloat32 ||
            source->datatype == util::kDatatypeFloat16) {
            core::ConstTensor tensor(bytes.data(), shape, source->datatype, {});
            graph.setInputTensor(static_cast<uint32_t>(i), tensor);
            continue;
        }
        // Other types are fed as float32 values, as the network interface feeds them.
        const std::vector<uint8_t> floats = pack(util::kDatatypeFloat32, source->values);
        graph.setInputBlobData(static_cast<uint32_t>(i), floats.data(), floats.size());
    }
}

std::vector<double> readBlobValues(Blob& blob) {
    const Shape& shape = blob.getShape();
    const auto count = static_cast<size_t>(shape.elementCount());
    if (count == 0) return {};
    // Computed tensors hold float32 values whatever their element type; constants
    // keep their stored type.
    const core::blob::CpuView& view = blob.getCpuView();
    // Uses the type the host view really holds, and float32 when the view is not in use or has no
    // type yet. A blob declared int64 but computed by a layer is therefore read as float32, while
    // an int64 constant is read as int64.
    int32_t held = view.isInUse() && view.datatype() != 0 ? view.datatype() : util::kDatatypeFloat32;
    // Half values are requested as float32, which leaves the conversion to the blob view.
    if (held == util::kDatatypeFloat16) held = util::kDatatypeFloat32;
    auto tensor = blob.getTensorForRead(held);
    return unpack(held, tensor->getData(), count);
}

// Reports the declared element type next to values read from whatever type the blob holds, so
// expectNear can check the type and the numbers separately.
HarnessOutputs LayerHarness::readOutputs(Graph& graph) {
    HarnessOutputs outputs;
    for (size_t i = 0; i < graph.outputCount(); ++i) {
        std::shared_ptr<Blob> blob = graph.getBlobManager().getOutput(i);
        HarnessOutput out;
        const Shape& shape = blob->getShape();
        for (uint32_t axis = 0; axis < shape.rank(); ++axis) {
            out.dims.push_back(shape.dim(static_cast<int32_t>(axis)));
        }
        out.datatype = blob->getDatatype();
        out.values = readBlobValues(*blob);
        outputs.push_back(std::move(out));
    }
    return outputs;
}

// Sets the inputs again on each call, so one graph can be run repeatedly even if the previous run
// overwrote its input blobs.
HarnessOutputs LayerHarness::run(Graph& graph) const {
    setInputs(graph);
    graph.predict();
    return readOutputs(graph);
}

// The ASSERT checks leave only this function, before any indexing that would run past the shorter
// list; the caller goes on with its next run or path.
void LayerHarness::expectNear(const HarnessOutputs& expected, const HarnessOutputs& actual,
                              const Tolerance& tolerance) {
    ASSERT_EQ(actual.size(), expected.size()) << "output count";
    for (size_t o = 0; o < expected.size(); ++o) {
        SCOPED_TRACE("output " + std::to_string(o));
        EXPECT_EQ(actual[o].dims, expected[o].dims) << "shape";
        EXPECT_EQ(actual[o].datatype, expected[o].datatype) << "element type";
        ASSERT_EQ(actual[o].values.size(), expected[o].values.size()) << "element count";
        int reported = 0;
        for (size_t i = 0; i < expected[o].values.size(); ++i) {
            const double e = expected[o].values[i];
            const double a = actual[o].values[i];
            bool ok;
            if (std::isnan(e)) {
                ok = std::isnan(a);
            } else if (std::isinf(e)) {
                // Infinities are compared directly, since inf - inf is NaN and would fail the
                // tolerance test below. In that test the two parts add up: with absolute 1e-5,
                // relative 1e-4 and an expected 100, the limit is 0.01001. A NaN result for a
                // finite expectation fails, as comparisons with NaN are false.
                ok = a == e;
            } else {
                ok = std::fabs(a - e) <= tolerance.absolute + tolerance.relative * std::fabs(e);
            }
            // The counter goes up for mismatches only, because && stops early on a match. The
            // first 8 are printed in detail; with 10 mismatches the summary below then reports 10.
            if (!ok && reported++ < 8) {
                ADD_FAILURE() << "element " << i << ": expected " << number(e) << ", got "
                              << number(a);
            }
        }
        if (reported > 8) ADD_FAILURE() << reported << " elements differ in all";
    }
}

// The plug-ins are built for the sanitizer build; a ThreadSanitizer program cannot
// load them (its runtime and theirs would both claim the process), so its accelerator
// paths skip.
#if defined(__SANITIZE_THREAD__)
#define NODRA_HARNESS_PLUGINS_LOADABLE 0
#else
#define NODRA_HARNESS_PLUGINS_LOADABLE 1
#endif

std::shared_ptr<dnn::DnnAcceleratorModule> vulkanModule(bool fp16, std::string& why) {
#if defined(NODRA_VULKAN_PLUGIN_DIR) && NODRA_HARNESS_PLUGINS_LOADABLE
    // Built once and kept to the end of the process, like the engine's own list. The
    // plug-in takes the engine's cache path when it loads: the build tree's shader
    // cache, so that a shader is compiled once per build; the process's own path is
    // restored afterwards.
    static EnvironmentList* list = [] {
        // The cache path is global to the process, so the old value is read before the list is
        // built under the build tree's path and put back right after.
        const std::optional<std::filesystem::path> kept = util::temporaryCachePath();
        util::setTemporaryCachePath(std::filesystem::path(NODRA_VULKAN_SHADER_CACHE_DIR));
        auto* built = new EnvironmentList(std::filesystem::path(NODRA_VULKAN_PLUGIN_DIR));
        util::setTemporaryCachePath(kept);
        return built;
    }();
    return test::firstVulkanRecordModule(*list, fp16, why);
#else
    (void)fp16;
    why = NODRA_HARNESS_PLUGINS_LOADABLE
              ? "the Vulkan plug-in is not built"
              : "the Vulkan plug-in is not loadable under ThreadSanitizer";
    return nullptr;
#endif
}

std::shared_ptr<dnn::DnnAcceleratorModule> cudaHostModule(bool fp16, std::string& why) {
#if defined(NODRA_CUDA_HOST_PLUGIN_DIR) && NODRA_HARNESS_PLUGINS_LOADABLE
    // Built once and kept to the end of the process, like the engine's own list.
    static EnvironmentList* list =
        new EnvironmentList(std::filesystem::path(NODRA_CUDA_HOST_PLUGIN_DIR));
    // Walks the ids from 0 until find() returns null and takes the first accelerator entry whose
    // FP16 flag equals the one asked for. Comparing for equality keeps an FP16 record from serving
    // the FP32 path. If none fits, control falls through to the null return with the reason in
    // why.
    for (int32_t id = 0; const Environment* entry = list->find(id); ++id) {
        if (entry->accelerator && ((entry->properties & dnn::kDnnSpecFlagFp16) != 0) == fp16)
            return entry->accelerator->createModule(entry->key);
    }
    why = fp16 ? "the CUDA host-emulation plug-in lists no FP16 record"
               : "the CUDA host-emulation plug-in lists no FP32 record";
#else
    (void)fp16;
    why = NODRA_HARNESS_PLUGINS_LOADABLE ? "the CUDA plug-in is not built"
                                         : "the CUDA plug-in is not loadable under ThreadSanitizer";
#endif
    return nullptr;
}

// Adds to the paths already in the options, so the CPU and other paths a test asked for still run.
HarnessOptions withVulkan(HarnessOptions options) {
    options.paths.push_back(HarnessPath::VulkanFp32);
    options.paths.push_back(HarnessPath::VulkanFp16);
    return options;
}

// onModule states whether the operator is expected to run on the module, which check() verifies.
// Preloading is turned on in either case, and with it check() rounds all float inputs on the FP16
// path.
HarnessOptions withCudaHost(HarnessOptions options, bool onModule) {
    options.paths.push_back(HarnessPath::CudaHost);
    options.paths.push_back(HarnessPath::CudaHostFp16);
    options.cudaHostPreload = true;
    options.onCudaHost = onModule;
    return options;
}

// Changes the harness so that each input that can pass through a MatMul does so and the others
// become constants: a float32 [2, 3] input is routed, an int64 one turns into an initializer.
// Returns false when no input could be routed, in which case the operator would get no computed
// input.
bool routeInputsThroughModule(LayerHarness& harness, HarnessOptions& options) {
    options.deviceInputs = true;
    bool reaches = false;
    for (HarnessTensor& t : harness.inputs) {
        t.constant = false;  // viaDevice takes constants as they are
        t.constant = !viaDevice(t, true);
        reaches = reaches || (!t.constant && !t.name.empty());
    }
    return reaches;
}

void LayerHarness::check(const Reference& reference, const HarnessOptions& options) const {
    const HarnessOutputs expected = reference(inputs);
    // Unless a test says otherwise, the operator is expected to run on Vulkan exactly when it is
    // expected to run on the fake accelerator.
    const bool onVulkan = options.onVulkan.value_or(options.onAccelerator);
    std::string skipped;
    for (HarnessPath path : options.paths) {
        SCOPED_TRACE(pathName(path));
        const bool vulkan = path == HarnessPath::VulkanFp32 || path == HarnessPath::VulkanFp16;
        // Inputs computed on the FP16 record reach the op in half precision also when
        // the op itself falls back to the CPU.
        const bool cudaHost = path == HarnessPath::CudaHost || path == HarnessPath::CudaHostFp16;
        const bool cudaHalf =
            path == HarnessPath::CudaHostFp16 && (options.onCudaHost || options.cudaHostPreload);
        // Whether any input reaches the operator in half precision on this path. It can be true
        // while the operator itself stays on the CPU: on the FP16 Vulkan path with onVulkan false
        // and deviceInputs true, the MatMul layers still round their outputs.
        const bool half =
            (path == HarnessPath::VulkanFp16 && (onVulkan || options.deviceInputs)) || cudaHalf;
        const bool halfOp = cudaHalf ? options.onCudaHost : onVulkan;
        HarnessOutputs halfExpected;
        Tolerance tolerance = options.tolerance;
        // The reference is evaluated again on rounded inputs, so the input rounding is not counted
        // as an error of the layer. All float inputs are rounded when the operator runs on Vulkan
        // or the CUDA inputs are preloaded; otherwise only those that pass through a MatMul.
        if (half)
            halfExpected =
                reference(roundedToHalf(inputs, cudaHalf ? !options.cudaHostPreload : !onVulkan));
        // Only an operator that computes in half itself gets the wider tolerance. Taking the
        // maximum means a test's own looser tolerance is never tightened.
        if (half && halfOp) {
            tolerance.absolute = std::max(tolerance.absolute, options.halfTolerance.absolute);
            tolerance.relative = std::max(tolerance.relative, options.halfTolerance.relative);
        }
        std::shared_ptr<FakeAcceleratorModule> module;
        std::shared_ptr<NodraInstance> instance;
        switch (path) {
            case HarnessPath::VulkanFp32:
            case HarnessPath::VulkanFp16: {
                std::string why;
                auto vulkan = vulkanModule(path == HarnessPath::VulkanFp16, why);
                // A module that cannot be had skips this path only: the continue inside the switch
                // moves the loop on to the next path, and the reason is kept for the end.
                if (!vulkan) {
                    skipped = why;
                    continue;
                }
                instance = makeInstanceWithAccelerator(std::move(vulkan), 1);
                break;
            }
            case HarnessPath::CudaHost:
            case HarnessPath::CudaHostFp16: {
                std::string why;
                auto cuda = cudaHostModule(path == HarnessPath::CudaHostFp16, why);
                if (!cuda) {
                    skipped = why;
                    continue;
                }
                instance = makeInstanceWithAccelerator(std::move(cuda), 1);
                // Set before build() receives the instance.
                if (options.cudaHostPreload) instance->setDnnPreloadFlag(1);
                break;
            }
            case HarnessPath::CpuOneThread: instance = std::make_shared<NodraInstance>(1); break;
            case HarnessPath::CpuThreads:
                instance = std::make_shared<NodraInstance>(options.threads);
                break;
            case HarnessPath::Accelerator:
                module = FakeAcceleratorModule::create();
                instance = makeInstanceWithAccelerator(module, 1);
                break;
        }
        std::unique_ptr<Graph> graph;
        try {
            graph = build(instance, options);
            // Running the same graph more than once shows whether state left by one run changes
            // the next result.
            for (int run = 0; run < options.runs; ++run) {
                SCOPED_TRACE("run " + std::to_string(run + 1));
                expectNear(half ? halfExpected : expected, this->run(*graph), tolerance);
            }
        } catch (const std::exception& e) {
            // Reported with the configuration's trace, and the next one still runs.
            ADD_FAILURE() << "exception: " << e.what();
            continue;
        }
        // The CPU paths have no module, so there is no placement to verify.
        if (path == HarnessPath::CpuOneThread || path == HarnessPath::CpuThreads) continue;
        for (const auto& layer : graph->getLayerManager().layers()) {
            const std::string type = layer->getDisplayType();
            // The engine's display type tells where a layer ran: a name such as MatMul_DNN ran on
            // the module, plain MatMul did not.
            const bool onModule = type.size() > 4 && type.compare(type.size() - 4, 4, "_DNN") == 0;
            // The deviceInputs MatMul layers run on the module whatever the op does.
            const auto& outputs = layer->getOutputs();
            // Must match the output suffix modelText gives to the MatMul layers, as they are
            // recognised by the name of their first output.
            const std::string suffix = "_on_module";
            const std::string output =
                outputs.empty() || !outputs[0] ? std::string() : outputs[0]->getName();
            const bool feeder =
                options.deviceInputs && output.size() > suffix.size() &&
                output.compare(output.size() - suffix.size(), suffix.size(), suffix) == 0;
            // Checked for each layer of the graph, so a wrong placement is reported even when the
            // numbers agree, for example after a silent fallback to the CPU.
            const bool placed = cudaHost ? options.onCudaHost
                                : vulkan ? onVulkan
                                         : options.onAccelerator;
            EXPECT_EQ(onModule, feeder || placed)
                << layer->getName() << " ran as " << type << " " << layer->getLogText();
        }
    }
    // Skipping comes last because GTEST_SKIP returns from the function; the paths that were
    // available have been checked by then. With several unavailable paths, the reason of the last
    // one is shown.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Passes when building or running the model on one CPU thread throws a NodraException with the
// given status and with message somewhere in its text. Both steps are inside the try block, so it
// does not matter which one refuses. Other exception types are not caught here and reach the test
// framework.
void expectRefused(const LayerHarness& harness, const std::string& message, int32_t status) {
    try {
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = harness.build(instance);
        harness.run(*graph);
        ADD_FAILURE() << "no error; expected " << message;
    } catch (const util::exceptions::NodraException& e) {
        EXPECT_EQ(e.status(), status) << e.text();
        EXPECT_NE(std::string(e.text()).find(message), std::string::npos) << e.text();
    }
}

}  // namespace nodra::test
