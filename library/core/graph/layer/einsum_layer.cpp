#include "core/graph/layer/einsum_layer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/memory_redescription.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

const std::string kEinsumType = "Einsum";

// The most products the general kernel is given (hours of work on one core).
constexpr uint64_t kEinsumMaxTerms = uint64_t{1} << 40;

// A message of the equation's checks, naming the equation.
std::string einsumMessage(const std::string& message, const std::string& equation) {
    return concatMessage(message, " (equation \"", equation, "\")");
}

bool isEinsumTermCharacter(char c) { return (c >= 'a' && c <= 'z') || c == '.'; }

// Lowercase letters and at most one '.'.
bool isValidEinsumTerm(const std::string& term) {
    return std::all_of(term.begin(), term.end(), isEinsumTermCharacter) &&
           std::count(term.begin(), term.end(), '.') <= 1;
}

// The input axis of position p of a term: p before the ellipsis, p + E - 1 after it.
uint32_t einsumAxisOf(const std::string& term, size_t p, int32_t ellipsisAxes) {
    const size_t dot = term.find('.');
    if (dot == std::string::npos || p < dot) return static_cast<uint32_t>(p);
    return static_cast<uint32_t>(p + static_cast<size_t>(ellipsisAxes) - 1);
}

// The product of extents before the third-to-last axis (1 below four axes).
uint64_t einsumLeadingCount(const Shape& shape) {
    uint64_t count = 1;
    for (uint32_t i = 0; i + 3 < shape.rank(); ++i) count *= shape.dim(static_cast<int32_t>(i));
    return count;
}

// Role patterns of the two inputs' last two axes: input 0's second-to-last and
// last, input 1's second-to-last and last, then the output's "mn".
const std::map<std::string, EinsumLayer::MatmulSpec>& einsumMatmulPatterns() {
    static const std::map<std::string, EinsumLayer::MatmulSpec> patterns = {
        {"mkknmn", {0, 1, false, false}}, {"kmknmn", {0, 1, true, false}},
        {"mknkmn", {0, 1, false, true}},  {"kmnkmn", {0, 1, true, true}},
        {"knmkmn", {1, 0, false, false}}, {"knkmmn", {1, 0, true, false}},
        {"nkmkmn", {1, 0, false, true}},  {"nkkmmn", {1, 0, true, true}},
    };
    return patterns;
}

}  // namespace

// ---- equation and plan

EinsumLayer::Equation EinsumLayer::parseEquation(const std::string& text) {
    auto fail = [&text](const std::string& message) {
        throw NodraLayerInitializeFailed(einsumMessage(message, text));
    };
    // Every run of dots is a whole number of ellipses.
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '.') {
            ++i;
            continue;
        }
        size_t run = 0;
        while (i < text.size() && text[i] == '.') {
            ++run;
            ++i;
        }
        if (run % 3 != 0) fail("Notation of ellipsis is wrong.");
    }
    std::string compact;
    for (char c : text) {
        if (c != ' ') compact += c;
    }
    std::string normalised;
    for (size_t i = 0; i < compact.size();) {
        if (compact.compare(i, 3, "...") == 0) {
            normalised += '.';
            i += 3;
        } else {
            normalised += compact[i++];
        }
    }
    Equation equation;
    equation.text = text;
    std::string left = normalised;
    const size_t arrow = normalised.find("->");
    if (arrow != std::string::npos) {
        left = normalised.substr(0, arrow);
        equation.output = normalised.substr(arrow + 2);
        equation.explicitOutput = true;
    }
    size_t begin = 0;
    while (true) {
        const size_t comma = left.find(',', begin);
        equation.terms.push_back(left.substr(begin, comma - begin));
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    for (const std::string& term : equation.terms) {
        if (term.empty())
            fail("Empty string equation on the left hand side of equation attribute.");
    }
    for (const std::string& term : equation.terms) {
        if (!isValidEinsumTerm(term)) fail("Equation is invalid.");
    }
    if (!isValidEinsumTerm(equation.output)) fail("Equation is invalid.");
    // An output axis given twice has no meaning as a sum of products.
    for (size_t i = 0; i < equation.output.size(); ++i) {
        if (equation.output.find(equation.output[i], i + 1) != std::string::npos) {
            fail(concatMessage("Subscript '", equation.output[i], "' is repeated in the output."));
        }
    }
    return equation;
}

EinsumLayer::Plan EinsumLayer::planEquation(const Equation& equation,
                                            const std::vector<Shape>& inputs) {
    auto fail = [&equation](const std::string& message) {
        throw NodraInvalidLayer(einsumMessage(message, equation.text));
    };
    const std::vector<std::string>& terms = equation.terms;
    if (terms.size() != inputs.size()) {
        fail(
            "The number of equations on the left hand side and the numer of inputs are "
            "different.");
    }
    Plan plan;
    bool ellipsis = false;
    for (size_t i = 0; i < terms.size(); ++i) {
        const std::string& term = terms[i];
        const uint64_t rank = inputs[i].rank();
        const bool dot = term.find('.') != std::string::npos;
        const uint64_t named = term.size() - (dot ? 1 : 0);
        if (dot ? rank < named : rank != named) {
            fail(concatMessage("The rank of input ", i,
                               " is different from the rank expected from equation attribute."));
        }
        if (!dot) continue;
        const auto covered = static_cast<int32_t>(rank - named);
        if (ellipsis && covered != plan.ellipsisAxes) {
            fail("The number of axes corresponding to ellipsis are not the same for all inputs.");
        }
        ellipsis = true;
        plan.ellipsisAxes = covered;
    }
    const int32_t e = plan.ellipsisAxes;
    plan.subscripts.assign(static_cast<size_t>(e), Subscript{1, 1, 0});
    std::map<char, size_t> unsorted;
    for (const std::string& term : terms) {
        for (char c : term) {
            if (c == '.') continue;
            auto found = unsorted.find(c);
            if (found == unsorted.end()) {
                unsorted[c] = plan.subscripts.size();
                plan.subscripts.push_back({1, 1, c});
            } else {
                ++plan.subscripts[found->second].count;
            }
        }
    }
    auto merge = [&](Subscript& entry, uint32_t extent) {
        if (extent == entry.size || extent == 1) return;
        if (entry.size != 1) fail("Different element size for the same subscript.");
        entry.size = extent;
    };
    for (size_t i = 0; i < terms.size(); ++i) {
        const std::string& term = terms[i];
        for (size_t p = 0; p < term.size(); ++p) {
            if (term[p] == '.') {
                for (int32_t k = 0; k < e; ++k) {
                    merge(plan.subscripts[static_cast<size_t>(k)],
                          inputs[i].dim(static_cast<int32_t>(p) + k));
                }
            } else {
                merge(plan.subscripts[unsorted[term[p]]],
                      inputs[i].dim(static_cast<int32_t>(einsumAxisOf(term, p, e))));
            }
        }
    }
    // Ellipsis axes first (letter 0), then the letters alphabetically.
    std::stable_sort(plan.subscripts.begin(), plan.subscripts.end(),
                     [](const Subscript& a, const Subscript& b) { return a.letter < b.letter; });
    std::map<char, int32_t> index;
    for (size_t s = static_cast<size_t>(e); s < plan.subscripts.size(); ++s) {
        index[plan.subscripts[s].letter] = static_cast<int32_t>(s);
    }
    auto axisRef = [&plan](int32_t subscript, uint32_t extent) {
        const uint32_t size = plan.subscripts[static_cast<size_t>(subscript)].size;
        return AxisRef{subscript, size != 1 && extent == 1};
    };
    for (size_t i = 0; i < terms.size(); ++i) {
        const std::string& term = terms[i];
        std::vector<AxisRef> axes;
        for (size_t p = 0; p < term.size(); ++p) {
            if (term[p] == '.') {
                for (int32_t k = 0; k < e; ++k) {
                    axes.push_back(axisRef(k, inputs[i].dim(static_cast<int32_t>(p) + k)));
                }
            } else {
                axes.push_back(axisRef(
                    index[term[p]], inputs[i].dim(static_cast<int32_t>(einsumAxisOf(term, p, e)))));
            }
        }
        plan.axes.push_back(std::move(axes));
    }
    if (!equation.explicitOutput) {
        for (size_t s = 0; s < plan.subscripts.size(); ++s) {
            if (plan.subscripts[s].count == 1) plan.outputAxes.push_back(static_cast<int32_t>(s));
        }
    } else {
        for (char c : equation.output) {
            if (c == '.') {
                for (int32_t k = 0; k < e; ++k) plan.outputAxes.push_back(k);
                continue;
            }
            auto found = index.find(c);
            if (found == index.end()) fail("Subscript is not found.");
            plan.outputAxes.push_back(found->second);
        }
    }
    plan.isMatmul = detectMatmul(plan, plan.matmul);
    if (!plan.isMatmul) {
        // The kernel forms one product per combination of all subscripts: small
        // inputs can name an astronomical number of them ("a,b,c,d,e,f->").
        uint64_t terms = 1;
        for (const Subscript& s : plan.subscripts) {
            if (__builtin_mul_overflow(terms, uint64_t{s.size}, &terms))
                terms = std::numeric_limits<uint64_t>::max();
        }
        if (terms > kEinsumMaxTerms) fail("The equation forms more than 2^40 products.");
    }
    std::vector<int64_t> dims;
    uint64_t count = 1;
    for (int32_t s : plan.outputAxes) {
        const uint32_t size = plan.subscripts[static_cast<size_t>(s)].size;
        if (__builtin_mul_overflow(count, uint64_t{size}, &count)) {
            fail("The output holds more than 2^64-1 elements.");
        }
        dims.push_back(size);
    }
    plan.outputShape = Shape(dims);
    return plan;
}

bool EinsumLayer::detectMatmul(const Plan& plan, MatmulSpec& spec) {
    if (plan.axes.size() != 2) return false;
    const std::vector<AxisRef>& in0 = plan.axes[0];
    const std::vector<AxisRef>& in1 = plan.axes[1];
    const std::vector<int32_t>& out = plan.outputAxes;
    if (in0.size() < 2 || in1.size() < 2 || out.size() < 2) return false;
    const size_t n = out.size();
    if (in0.size() > n || in1.size() > n) return false;
    // Batch axes aligned from the right carry the output's subscripts.
    for (size_t j = 0; j + 2 < n; ++j) {
        const int32_t batch = out[n - 3 - j];
        for (const std::vector<AxisRef>* in : {&in0, &in1}) {
            if (in->size() - 2 > j && (*in)[in->size() - 3 - j].letter != batch) return false;
        }
    }
    const AxisRef inner[4] = {in0[in0.size() - 2], in0.back(), in1[in1.size() - 2], in1.back()};
    for (const AxisRef& axis : inner) {
        if (axis.broadcast) return false;
    }
    const int32_t m = out[n - 2];
    const int32_t nn = out[n - 1];
    if (m == nn) return false;
    std::string roles;
    int32_t contracted = -1;
    for (const AxisRef& axis : inner) {
        if (axis.letter == m) {
            roles += 'm';
        } else if (axis.letter == nn) {
            roles += 'n';
        } else {
            roles += 'k';
            if (contracted >= 0 && contracted != axis.letter) return false;
            contracted = axis.letter;
        }
    }
    if (std::count(roles.begin(), roles.end(), 'm') != 1 ||
        std::count(roles.begin(), roles.end(), 'n') != 1) {
        return false;
    }
    if (std::find(out.begin(), out.end(), contracted) != out.end()) return false;
    const auto& patterns = einsumMatmulPatterns();
    const auto found = patterns.find(roles + "mn");
    if (found == patterns.end()) return false;
    spec = found->second;
    return true;
}

// ---- layer

EinsumLayer::EinsumLayer(Equation equation) : equation_(std::move(equation)) {}

EinsumLayer::~EinsumLayer() = default;

void EinsumLayer::buildEquationPlan() {
    std::vector<Shape> shapes;
    for (size_t i = 0; i < inputs_.size(); ++i) shapes.push_back(lockBlob(inputs_, i)->getShape());
    // A plan of other input shapes (the graph reshaped without clearing the cache)
    // is made again: the kernel reads the inputs by the plan's extents.
    if (planned_ && shapes == plannedShapes_) return;
    planned_ = false;
    try {
        plan_ = planEquation(equation_, shapes);
    } catch (const NodraInvalidLayer& e) {
        throw NodraInvalidLayer(name_, getDisplayType(), e.message());
    }
    plannedShapes_ = std::move(shapes);
    planned_ = true;
}

bool EinsumLayer::canInferOutputShape() {
    buildEquationPlan();
    return true;
}

void EinsumLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    if (inputs_.size() != equation_.terms.size()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", equation_.terms.size(), " input blobs, but ", inputs_.size(),
                          " blobs specified."));
    }
    const int32_t expected = lockBlob(inputs_, 0)->getDatatype();
    for (size_t i = 1; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (!input || input->getDatatype() == expected) continue;
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                                              util::datatypeName(expected), " but actual is ",
                                              util::datatypeName(input->getDatatype()), " ."));
    }
}

OutputShapeInfoList EinsumLayer::inferOutputShapes() {
    buildEquationPlan();
    return {plan_.outputShape};
}

DatatypeList EinsumLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

std::string EinsumLayer::getTypeName() {
    return scale == 1.0f ? kEinsumType : kEinsumType + "/Mul[FUSED]";
}

bool EinsumLayer::prepareCpu() {
    // An input without elements holds no data and needs none.
    for (size_t i = 0; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> input = lockBlob(inputs_, i);
        if (input->getShape().elementCount() != 0 && !input->hasStaticData()) return false;
    }
    return true;
}

void EinsumLayer::computeCpu() {
    buildEquationPlan();
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    if (outBlob->getShape().elementCount() == 0) return;
    // An input without elements has a subscript of extent 0; not one of the output
    // (the output has elements), so it is summed over: nothing is summed, the output
    // is zeros and no input is read.
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (lockBlob(inputs_, i)->getShape().elementCount() != 0) continue;
        std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(util::kDatatypeFloat32);
        std::fill_n(out->getMutableDataAs<float>(), out->getShape().elementCount(), 0.0f);
        cpuPathName_ = "zeros";
        return;
    }
    if (plan_.isMatmul) {
        std::shared_ptr<Blob> aBlob = lockBlob(inputs_, static_cast<size_t>(plan_.matmul.a));
        std::shared_ptr<Blob> bBlob = lockBlob(inputs_, static_cast<size_t>(plan_.matmul.b));
        int32_t type = util::selectComputeDataType(outBlob->getDatatype());
        if (!tensor_op::isSupportedDatatype(type, kernelContext())) type = util::kDatatypeFloat32;
        std::shared_ptr<core::ConstTensor> b = bBlob->getTensorForRead(type);
        std::shared_ptr<core::ConstTensor> a = aBlob->getTensorForRead(type);
        std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(type);
        cpuPathName_ = "batchMatmul";
        tensor_op::batchMatmul(*out, *a, *b, plan_.matmul.transA, plan_.matmul.transB, scale);
        return;
    }
    std::vector<std::shared_ptr<core::ConstTensor>> held;
    std::vector<const core::ConstTensor*> tensors;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        held.push_back(lockBlob(inputs_, i)->getTensorForRead(util::kDatatypeFloat32));
        tensors.push_back(held.back().get());
    }
    std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(util::kDatatypeFloat32);
    std::vector<uint32_t> extents;
    for (const Subscript& s : plan_.subscripts) extents.push_back(s.size);
    std::shared_ptr<simd::Einsum> kernel = simd::Einsum::create(kernelContext());
    cpuPathName_ = kernel->getCoreName();
    kernel->run(*out, tensors, extents, plan_.axes, plan_.outputAxes);
    if (!(scale == 1.0f)) tensor_op::mulScalar(*out, *out, scale);
}

bool EinsumLayer::isDnnSupported() {
    buildEquationPlan();
    if (!plan_.isMatmul) return false;
    // A contraction or output of extent 0 stays on the CPU, which writes the zeros.
    if (plan_.outputShape.elementCount() == 0) return false;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (lockBlob(inputs_, i)->getShape().elementCount() == 0) return false;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, static_cast<size_t>(plan_.matmul.a));
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, static_cast<size_t>(plan_.matmul.b));
    const Shape& out = plan_.outputShape;
    if (out.rank() > 4) {
        // The GEMM sees at most two batch axes: the extents before them must agree.
        const uint64_t c0 = einsumLeadingCount(lockBlob(inputs_, 0)->getShape());
        const uint64_t c1 = einsumLeadingCount(lockBlob(inputs_, 1)->getShape());
        const uint64_t co = einsumLeadingCount(out);
        if ((c0 != co && c0 != 1) || (c1 != co && c1 != 1)) return false;
    }
    const dnn::DnnShapeDescriptor outDims = Blob::dimsOf(out);
    const dnn::DnnShapeDescriptor aDims = aBlob->getSettledDims();
    const dnn::DnnShapeDescriptor bDims = bBlob->getSettledDims();
    const dnn::DnnShapeDescriptor biasDims = dnn::absentDescriptor();
    return module->isGemmSupported(&outDims, &aDims, &bDims, &biasDims, 1.0f, 0.0f,
                                   plan_.matmul.transA, plan_.matmul.transB);
}

void EinsumLayer::setupGemmHandle(dnn::DnnAcceleratorModule& module, dnn::DnnMemoryRef output,
                                  dnn::DnnMemoryRef a, dnn::DnnMemoryRef b, bool transA,
                                  bool transB) {
    if (module.updateGemmHandle(getDnnHandle(), output, a, b, dnn::DnnMemoryRef())) return;
    dnn::DnnHandleRef handle =
        module.createGemmHandle(output, a, b, dnn::DnnMemoryRef(), scale, 0.0f, transA, transB);
    if (handle.expired())
        throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator handle.");
    setDnnHandle(handle);
}

void EinsumLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    buildEquationPlan();
    if (!plan_.isMatmul) throw NodraUnsupportedDnnLayer(getDisplayType(), "Not a matrix product.");
    // Extents of 0 reach here without a preparation: the CPU writes the zeros.
    bool empty = plan_.outputShape.elementCount() == 0;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        empty = empty || lockBlob(inputs_, i)->getShape().elementCount() == 0;
    }
    if (empty) throw NodraUnsupportedDnnLayer(getDisplayType(), "An operand has no elements.");
    const MatmulSpec& spec = plan_.matmul;
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, static_cast<size_t>(spec.a));
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, static_cast<size_t>(spec.b));
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef aMemory = aBlob->getDnnMemoryForRead();
    dnn::DnnMemoryRef bMemory = bBlob->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMemory = outBlob->getDnnMemoryForWrite();
    const DimXYZW aOwn = aBlob->getShape().toDimXYZW();
    const DimXYZW outOwn = outBlob->getShape().toDimXYZW();

    MemoryRedescription redescription(module);
    // B shared by every batch of a plain A: A's batch rows form one tall matrix.
    const Shape& bShape = bBlob->getShape();
    const bool bHasNoBatch = bShape.rank() < 3 || bShape.countTo(-2) == 1;
    if (bHasNoBatch && !spec.transA && static_cast<int64_t>(aOwn.z) * aOwn.w >= 2) {
        DimXYZW a = aOwn;
        a.y = aOwn.y * aOwn.z * aOwn.w;
        a.z = 1;
        a.w = 1;
        a.rank = 2;
        DimXYZW o = outOwn;
        o.y = outOwn.y * outOwn.z * outOwn.w;
        o.z = 1;
        o.w = 1;
        o.rank = 2;
        redescription.set(aMemory, a, aOwn);
        redescription.set(outMemory, o, outOwn);
    }
    setupGemmHandle(*module, outMemory, aMemory, bMemory, spec.transA, spec.transB);
    module->runGemm(getDnnHandle());
    redescription.restore();
}

// ---- builder

EinsumLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 12);
    parseCommonNode(*this, kFormatOnnx, node);
    bool found = false;
    std::string text;
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name != "equation") failUnknownAttribute(name);
        text = attribute.getString("s", "");
        found = true;
    });
    if (!found) throw NodraLayerInitializeFailed("attribute \"equation\" doesn't exist");
    equation = parseEquation(text);
}

std::shared_ptr<LayerBase> EinsumLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<EinsumLayer>(equation);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
