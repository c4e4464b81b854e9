/*
 * Scales the negative part of a tensor by a second, broadcast tensor, and picks the kernel that
 * can read that slope. isSimdTypeSupported and makeSimdActivation walk the same three cases, so
 * they must change together. computeActivationCpu then goes by the concrete type of
 * simdActivation_ to decide how to drive it, and spreads the elements over the instance's pool
 * through forElements. The accelerator path has its own, wider shape test and hands the slope over
 * in makeDnnArgs.
 */
#include "core/graph/layer/prelu_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/activation_prelu.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core::activation {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

const std::string kPReluType = "PRelu";

// The general broadcasting loop: any slope that broadcasts onto Y, float32.
class PReluNaive : public simd::Activation {
public:
    void prepare() override {}
    void finish() override {}
    int32_t getDatatype() const override { return util::kDatatypeFloat32; }

    // Must run before run(), which reads the raw pointers stored here. For a dense Y [2, 3, 4] and
    // slope [3, 1] it leaves strides {12, 4, 1}, slope dims {1, 3, 1} and slope strides {0, 1, 1},
    // so one axis index serves both tensors.
    void setup(float* out, const float* in, const float* slope, const Shape& outShape,
               const Shape& slopeShape) {
        out_ = out;
        in_ = in;
        slope_ = slope;
        dims_.clear();
        strides_.clear();
        slopeDims_.clear();
        slopeStrides_.clear();
        const uint32_t rank = outShape.rank();
        for (uint32_t i = 0; i < rank; ++i) {
            dims_.push_back(outShape.dim(static_cast<int32_t>(i)));
            strides_.push_back(outShape.stride(static_cast<int32_t>(i)));
        }
        // Right-aligned: leading axes the slope lacks have extent 1.
        const uint32_t slopeRank = slopeShape.rank();
        for (uint32_t i = 0; i < rank; ++i) {
            if (i + slopeRank < rank) {
                slopeDims_.push_back(1);
                slopeStrides_.push_back(0);
            } else {
                const auto axis = static_cast<int32_t>(i + slopeRank - rank);
                slopeDims_.push_back(slopeShape.dim(axis));
                slopeStrides_.push_back(slopeShape.stride(axis));
            }
        }
        // Trailing unit axes carry nothing.
        size_t k = dims_.size();
        while (k > 1 && dims_[k - 1] == 1) --k;
        if (k == 0) {
            // A scalar Y: one element, one axis.
            dims_ = {1};
            strides_ = {1};
            slopeDims_ = {1};
            slopeStrides_ = {1};
            return;
        }
        // Y [2, 3, 1, 1] shrinks to {2, 3}, so the inner loop of run covers 3 elements at a time
        // and not 1. The slope is cut at the same axis; as it broadcasts, its extent there is 1
        // too.
        dims_.resize(k);
        strides_.resize(k);
        slopeDims_.resize(k);
        slopeStrides_.resize(k);
    }

    // Elements [begin, end) of Y.
    void run(uint64_t begin, uint64_t end) const {
        if (begin >= end) return;
        const size_t k = dims_.size();
        std::vector<uint64_t> idx(k, 0);
        // A chunk can start in the middle of a row, so begin is first split into one index per
        // axis. With strides {12, 4, 1} and begin 14: 14 / 12 = 1, the remaining 2 / 4 = 0, and
        // column 2 is left over.
        uint64_t a = begin;
        for (size_t i = 0; i + 1 < k; ++i) {
            idx[i] = a / strides_[i];
            a %= strides_[i];
        }
        idx[k - 1] = a;
        uint64_t slopeOffset = 0;
        for (size_t i = 0; i + 1 < k; ++i) {
            if (slopeDims_[i] != 1) slopeOffset += idx[i] * slopeStrides_[i];
        }
        uint64_t offset = begin;
        uint64_t remaining = end - begin;
        const uint64_t inner = dims_[k - 1];
        const bool innerBroadcast = slopeDims_[k - 1] == 1;
        while (remaining > 0) {
            const uint64_t col = idx[k - 1];
            // Stops at the end of the row or of the chunk: from column 2 of 4 with 10 elements
            // left, the segments are 2, 4 and 4.
            const uint64_t seg = std::min(inner - col, remaining);
            const float* x = in_ + offset;
            float* y = out_ + offset;
            const float* s = slope_ + slopeOffset;
            for (uint64_t j = 0; j < seg; ++j) {
                const float v = x[j];
                const float slope = innerBroadcast ? s[0] : s[col + j];
                // The comparison is false for NaN and -0.0, so both reach y unchanged.
                y[j] = v < 0.0f ? v * slope : v;
            }
            offset += seg;
            remaining -= seg;
            idx[k - 1] = 0;
            // Carries into the outer axes, the innermost of them first; with a single axis the
            // body does not run.
            for (size_t i = k - 1; i-- > 0;) {
                if (++idx[i] < dims_[i]) {
                    if (slopeDims_[i] != 1) slopeOffset += slopeStrides_[i];
                    break;
                }
                idx[i] = 0;
                // On a wrap the offset returns to where this axis began. A slope axis of 3 with
                // stride 1 has reached 2, so (3 - 1) * 1 is taken off.
                if (slopeDims_[i] != 1) slopeOffset -= (slopeDims_[i] - 1) * slopeStrides_[i];
            }
        }
    }

private:
    float* out_ = nullptr;
    const float* in_ = nullptr;
    const float* slope_ = nullptr;
    std::vector<uint64_t> dims_;
    std::vector<uint64_t> strides_;
    std::vector<uint64_t> slopeDims_;
    std::vector<uint64_t> slopeStrides_;
};

// Multiplies the dims before the last three: [2, 3, 4, 5, 6] gives 6, and rank 3 or less gives 1.
// The sum i + 3 avoids the unsigned wrap that rank - 3 would have on small shapes.
uint64_t leadingProduct(const Shape& shape) {
    uint64_t product = 1;
    for (uint32_t i = 0; i + 3 < shape.rank(); ++i) product *= shape.dim(static_cast<int32_t>(i));
    return product;
}

// Runs body(first, last) over [0, count) on the instance's pool in chunks of grain
// (inline without a pool).
template <typename Body>
void forElements(const std::weak_ptr<NodraInstance>& owner, uint64_t count, int32_t grain,
                 const Body& body) {
    if (count == 0) return;
    // The locked pointers keep the instance and its pool alive until this function returns. An
    // expired instance runs inline.
    std::shared_ptr<NodraInstance> instance = owner.lock();
    std::shared_ptr<util::ThreadPool> pool = instance ? instance->getThreadPool().lock() : nullptr;
    const auto total = static_cast<int64_t>(count);
    const auto chunk = [&](int64_t first, int64_t last) {
        body(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
    };
    if (pool) {
        util::parallelFor(*pool, int64_t{0}, total, static_cast<int64_t>(grain), chunk);
    } else {
        chunk(0, total);
    }
}

}  // namespace

std::string PReluLayer::getTypeName() { return kPReluType; }

// For a target [2, 3, 4, 5, 6] the leading product is 6. Slopes [2, 3, 4, 1, 1] (product 6) and
// [4, 1, 1] (product 1) pass; [3, 4, 1, 1] gives 3 and is refused, although it broadcasts.
bool PReluLayer::fitsBlockedKernel(const Shape& slope, const Shape& target) {
    if (slope.rank() <= 4 && target.rank() <= 4) return true;
    const uint64_t a = leadingProduct(target);
    const uint64_t b = leadingProduct(slope);
    return a == b || b == 1;
}

// Narrower than fitsBlockedKernel: computeActivationCpu folds all leading dims into one index n,
// so above rank 4 a slope that varies along them is not accepted.
bool PReluLayer::fitsPositionalKernel(const Shape& slope, const Shape& target) {
    if (slope.rank() <= 4 && target.rank() <= 4) return true;
    return leadingProduct(slope) == 1;
}

void PReluLayer::checkShapes(const Shape& x, const Shape& slope) {
    if (x.isUnsettled() || slope.isUnsettled()) return;
    if (slope.rank() > x.rank()) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Unexpected scale shape. (scale dim=", slope.rank(),
                                              " is larger than output dim=", x.rank(), ")"));
    }
    for (uint32_t i = 0; i < slope.rank(); ++i) {
        const uint32_t s = slope.dim(static_cast<int32_t>(i));
        // Lines the axes up from the right: slope [3, 1, 1] against x [2, 3, 4, 5] compares its
        // first 3 with x.dim(1), as 4 - 3 + 0 = 1. The rank test above keeps the unsigned
        // subtraction from wrapping.
        const uint32_t t = x.dim(static_cast<int32_t>(x.rank() - slope.rank() + i));
        if (s != 1 && s != t) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Unexpected scale shape. (incompatible broadcast : scale shape=",
                              slope.toString(), ", output shape=", x.toString(), ")"));
        }
    }
}

void PReluLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs_.size() != 2 || !inputs_[0] || !inputs_[1]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(), " blobs specified."));
    }
    checkShapes(inputs_[0]->getShape(), inputs_[1]->getShape());
    if (outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList PReluLayer::inferOutputShapes() {
    // Shapes may change between runs: the broadcast is checked each time.
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    checkShapes(x->getShape(), lockBlob(inputs_, 1)->getShape());
    return {x->getShape()};
}

// Goes by element count and not by rank, so [1] and [1, 1, 1] both qualify. A slope that is not
// constant is left out because the leaky ReLU kernel receives the number once, at creation. On
// false, value is left untouched.
bool PReluLayer::constantScalarSlope(float& value) const {
    std::shared_ptr<Blob> slope = getBlobAt(inputs_, 1);
    if (!slope || !slope->isConstant() || !slope->hasStaticData() ||
        slope->getShape().elementCount() != 1) {
        return false;
    }
    if (!isFloatConvertible(slope->getDatatype())) return false;
    value = readFirstAsFloat(*slope);
    return true;
}

// The slope need not be constant here, since prepareActivationHandle drops the handle of a
// run-time slope before each use.
bool PReluLayer::isDnnSupported() {
    std::shared_ptr<Blob> x = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> slope = getBlobAt(inputs_, 1);
    if (!x || !slope || !fitsBlockedKernel(slope->getShape(), x->getShape())) return false;
    if (!isViewConvertible(slope->getDatatype())) return false;
    return ActivationLayer::isDnnSupported();
}

void PReluLayer::prepareActivationHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input) {
    // A slope computed at run time: the handle is made anew with the current slope.
    std::shared_ptr<Blob> slope = getBlobAt(inputs_, 1);
    // The release has to precede the base call, or a handle built on an earlier slope would still
    // be in place.
    if (slope && !slope->isConstant()) releaseDnnHandle();
    ActivationLayer::prepareActivationHandle(std::move(output), std::move(input));
}

dnn::DnnActivationArgsRef PReluLayer::makeDnnArgs() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return {};
    std::shared_ptr<Blob> slope = getBlobAt(inputs_, 1);
    dnn::DnnMemoryRef memory;
    // A slope that holds data now: constant, folded, or fed before this run.
    if (slope && (slope->hasStaticData() || slope->isAllocated())) {
        memory = slope->getDnnMemoryForRead();
    }
    return module->createParameterizedReluArgs(memory);
}

// Repeats the choice of makeSimdActivation without building a kernel; the value read is not used.
bool PReluLayer::isSimdTypeSupported(int32_t datatype, const Shape& shape) {
    float value = 0.0f;
    std::shared_ptr<Blob> slope = getBlobAt(inputs_, 1);
    if (constantScalarSlope(value) ||
        (slope && fitsPositionalKernel(slope->getShape(), shape) &&
         isViewConvertible(slope->getDatatype()))) {
        return ActivationLayer::isSimdTypeSupported(datatype, shape);
    }
    return datatype == util::kDatatypeFloat32;
}

std::shared_ptr<simd::Activation> PReluLayer::makeSimdActivation(int32_t datatype,
                                                                const Shape& shape) {
    float value = 0.0f;
    // A one-element slope can pass the positional test as well, so this case has to come first for
    // it to reach the leaky ReLU kernel.
    if (constantScalarSlope(value)) {
        return simd::ActivationLeakyRelu::create(kernelContext(), datatype, value);
    }
    std::shared_ptr<Blob> slope = lockBlob(inputs_, 1);
    if (fitsPositionalKernel(slope->getShape(), shape) &&
        isViewConvertible(slope->getDatatype())) {
        return simd::ActivationPRelu::create(kernelContext(), datatype, floatTensorSource(slope));
    }
    if (datatype == util::kDatatypeFloat32) return std::make_shared<PReluNaive>();
    return nullptr;
}

void PReluLayer::computeActivationCpu(core::Tensor& output,
                                      const core::ConstTensor& input) {
    float value = 0.0f;
    // The kernel was built earlier, so its actual type is tested along with the present slope
    // before the base class may drive it.
    if (constantScalarSlope(value) &&
        std::dynamic_pointer_cast<simd::ActivationNormal>(simdActivation_)) {
        ActivationLayer::computeActivationCpu(output, input);
        return;
    }
    const Shape& shape = output.getShape();
    const uint64_t count = shape.elementCount();
    // The loops below use one flat offset for both buffers, so a shorter input would be read past
    // its end.
    if (input.getShape().elementCount() != count) {
        throw NodraInvalidLayer(name_, getDisplayType(), "input and output sizes differ.");
    }
    if (auto naive = std::dynamic_pointer_cast<PReluNaive>(simdActivation_)) {
        std::shared_ptr<Blob> slope = lockBlob(inputs_, 1);
        const Shape& slopeShape = slope->getShape();
        checkShapes(shape, slopeShape);
        // Converted again on each run, so new slope values are picked up. The member owns the
        // floats that naive points to and must not change until the chunks are done.
        slopeValues_ = readAsFloats(*slope);
        naive->setup(output.getMutableDataAs<float>(), input.getDataAs<float>(),
                     slopeValues_.data(), shape, slopeShape);
        naive->prepare();
        forElements(instance_, count, 1024,
                    [&](uint64_t first, uint64_t last) { naive->run(first, last); });
        naive->finish();
        return;
    }
    auto kernel = std::dynamic_pointer_cast<simd::ActivationWithPos>(simdActivation_);
    // Reached when simdActivation_ is null or of a type that no branch here can drive.
    if (!kernel) throw NodraInternalLogicError("PRelu: no positional kernel.");
    kernel->prepare();
    const uint32_t rank = shape.rank();
    // Counts axes from the end, with 1 for those the shape lacks: [5, 7] gives W = 7, H = 5, D =
    // 1. A zero extent never becomes a divisor below, because count is then 0 and forElements
    // returns at once.
    const auto axis = [&](uint32_t fromEnd) -> uint64_t {
        return rank >= fromEnd ? shape.dim(static_cast<int32_t>(rank - fromEnd)) : 1;
    };
    const uint64_t W = axis(1);
    const uint64_t H = axis(2);
    const uint64_t D = axis(3);
    const size_t e = util::datatypeByteSize(kernel->getDatatype());
    // Elements per 32-byte block: 8 for a 4-byte type, 16 for a 2-byte one.
    const int32_t block = static_cast<int32_t>(32 / e);
    const auto* x = static_cast<const uint8_t*>(input.getData());
    auto* y = static_cast<uint8_t*>(output.getMutableData());
    forElements(instance_, count, static_cast<int32_t>(4096 / e),
                [&](uint64_t begin, uint64_t end) {
                    alignas(32) uint8_t buffer[32];
                    // Splits the flat start into a position. With W = 5, H = 4, D = 3 and begin =
                    // 87: n = 87 / 60 = 1, r = 27, c = 27 / 20 = 1, h = 7 / 5 = 1 and w = 87 % 5 =
                    // 2.
                    uint64_t n = begin / (W * H * D);
                    const uint64_t r = begin % (W * H * D);
                    uint64_t c = r / (W * H);
                    uint64_t h = (r % (W * H)) / W;
                    uint64_t w = begin % W;
                    uint64_t flat = begin;
                    uint64_t remaining = end - begin;
                    while (remaining > 0) {
                        const uint64_t seg = std::min(remaining, W - w);
                        for (uint64_t k = 0; k < seg; k += static_cast<uint64_t>(block)) {
                            // The last block of a segment can be short: 13 elements in blocks of 8
                            // give m = 8, then 5. Only m elements are copied back, so the other
                            // lanes never overwrite the next row, which may belong to another
                            // chunk.
                            const size_t m = static_cast<size_t>(
                                std::min<uint64_t>(seg - k, static_cast<uint64_t>(block)));
                            std::memcpy(buffer, x + (flat + k) * e, m * e);
                            // Works in place on the buffer and is given the position of its first
                            // element. Segments end with the row, so n, c and h hold for every
                            // element copied back.
                            kernel->applyRow8(reinterpret_cast<float*>(buffer), 1,
                                              static_cast<int32_t>(n), static_cast<int32_t>(c),
                                              static_cast<int32_t>(h),
                                              static_cast<int32_t>(w + k));
                            std::memcpy(y + (flat + k) * e, buffer, m * e);
                        }
                        flat += seg;
                        remaining -= seg;
                        w = 0;
                        // No bound is needed on n, because remaining ends the loop.
                        if (++h == H) {
                            h = 0;
                            if (++c == D) {
                                c = 0;
                                ++n;
                            }
                        }
                    }
                });
    kernel->finish();
}

PReluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    // Each attribute found is reported as unknown; the slope arrives as input 1.
    node.forEachAttribute([](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

std::shared_ptr<LayerBase> PReluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<PReluLayer>();
    initLayer(*layer, instance);
    return layer;
}

std::string PReluLayer::OnnxBuilder::getTypeName() { return kPReluType; }

}  // namespace nodra::core::activation
