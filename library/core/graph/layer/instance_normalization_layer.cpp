/*
 * Normalizes each (sample, channel) block of the input on its own, either on the CPU or through
 * the accelerator module. checkBlobs establishes that scale and bias hold one value per channel,
 * which both paths rely on. computeCpu fetches float32 tensors and passes flat pointers to
 * normalize, which splits the blocks over threads and calls normalizeBlock for each. computeDnn
 * instead binds device memory to a handle kept between runs, and temporarily presents inputs of
 * high rank as rank 4.
 */
#include "core/graph/layer/instance_normalization_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "dnn/dnn_accelerator_module.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

// One (sample, channel) block of n values.
void normalizeBlock(float* y, const float* x, uint64_t n, float scale, float bias, float epsilon) {
    // Traced for x = {1, 2, 3, 4}, scale 1, bias 0: total is 10 and squares 30, so the mean is 2.5
    // and the variance 30 / 4 - 6.25 = 1.25. Then k is about 0.894 and b about -2.236, which maps
    // 1 to about -1.342 and 4 to about 1.342.
    double total = 0.0;
    double squares = 0.0;
    uint64_t i = 0;
    // Four values are added together before they join the running total, so the grouping is part
    // of the rounding: another step width can change the last bits of the result. Each product is
    // formed in float32 and only then widened.
    for (; i + 4 <= n; i += 4) {
        total += static_cast<double>(x[i]) + static_cast<double>(x[i + 1]) +
                 static_cast<double>(x[i + 2]) + static_cast<double>(x[i + 3]);
        squares += static_cast<double>(x[i] * x[i]) + static_cast<double>(x[i + 1] * x[i + 1]) +
                   static_cast<double>(x[i + 2] * x[i + 2]) +
                   static_cast<double>(x[i + 3] * x[i + 3]);
    }
    // Takes the remaining values when n is not a multiple of 4, for example the last 3 of 7.
    for (; i < n; ++i) {
        total += static_cast<double>(x[i]);
        squares += static_cast<double>(x[i] * x[i]);
    }
    // The count passes through float32, so lengths above 2^24 may be rounded: 16777217 becomes
    // 16777216. n must not be 0, which normalize ensures by returning early.
    const auto count = static_cast<double>(static_cast<float>(n));
    const auto mean = static_cast<float>(total / count);
    // One-pass variance: rounding can make it slightly negative for near-constant
    // blocks, which would give NaN; clamp at 0 before epsilon is added.
    const float variance =
        std::max(static_cast<float>(squares / count - static_cast<double>(mean * mean)), 0.0f) +
        epsilon;
    // Expands scale * (x - mean) / sqrt(variance) + bias into k * x + b, so the loop needs one
    // multiplication and one addition per value. For a constant block the variance is epsilon
    // alone; 1e-5 makes k about 316 times scale.
    const float k = scale / std::sqrt(variance);
    const float b = bias - k * mean;
    // The statistics are complete before the first write, and each element is read before its own
    // slot is written, so y may be the same array as x.
    for (uint64_t j = 0; j < n; ++j) y[j] = k * x[j] + b;
}

}  // namespace

InstanceNormalizationLayer::InstanceNormalizationLayer(float epsilon) : epsilon_(epsilon) {}

void InstanceNormalizationLayer::checkBlobs() {
    const std::string type = getDisplayType();
    normalization::checkNoSequence(inputs_, name_, type);
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    if (inputs_.size() != 3) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("Expected ", 3, " input blobs, but ", inputs_.size(),
                                              " blobs specified."));
    }
    normalization::checkSameDatatype(inputs_, name_, type);
    // dim(1) is read next as the channel count, so the input needs at least a sample and a channel
    // dimension.
    if (x.rank() < 2) {
        throw util::exceptions::NodraInternalLogicError("Axis is out of range.");
    }
    const uint64_t channels = x.dim(1);
    // Only the element count is compared, so for 3 channels both [3] and [1, 3] are accepted; the
    // values are later read as a flat array.
    if (lockBlob(inputs_, 1)->getShape().elementCount() != channels) {
        throw NodraInvalidLayer(name_, type, "Invalid weight(var) shape.");
    }
    if (lockBlob(inputs_, 2)->getShape().elementCount() != channels) {
        throw NodraInvalidLayer(name_, type, "Invalid bias shape.");
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, type,
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList InstanceNormalizationLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

DatatypeList InstanceNormalizationLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void InstanceNormalizationLayer::normalize(const std::weak_ptr<NodraInstance>& owner, float* y,
                                           const float* x, const float* scale, const float* bias,
                                           uint64_t instances, uint64_t channels,
                                           uint64_t spatial, float epsilon) {
    // Besides having nothing to do, these cases would divide by zero: a zero channel count in the
    // modulo below, a zero block length in the mean.
    if (instances == 0 || spatial == 0 || channels == 0) return;
    const auto body = [&](int64_t first, int64_t last) {
        for (auto a = static_cast<uint64_t>(first); a < static_cast<uint64_t>(last); ++a) {
            // Blocks are laid out sample by sample: with 3 channels, block 4 belongs to sample 1,
            // channel 1. Each block writes only its own spatial values, so chunks can run at the
            // same time without locking.
            const uint64_t c = a % channels;
            normalizeBlock(y + a * spatial, x + a * spatial, spatial, scale[c], bias[c], epsilon);
        }
    };
    // The owner is held weakly, so it may be gone by now; the work then runs inline. The local
    // shared pointers keep the instance and its pool alive until the parallel loop is done.
    std::shared_ptr<NodraInstance> instance = owner.lock();
    std::shared_ptr<util::ThreadPool> pool = instance ? instance->getThreadPool().lock() : nullptr;
    const auto total = static_cast<int64_t>(instances);
    // A single block cannot be split, so the pool would bring nothing.
    if (!pool || instances == 1) {
        body(0, total);
        return;
    }
    // At most one contiguous chunk of instances per thread.
    const int64_t threads = std::max<int64_t>(1, pool->getThreadNum());
    // Rounds up: 10 blocks on 4 threads give a grain of 3, which needs four chunks of 3, 3, 3 and
    // 1. Rounding down to 2 would need five.
    const int64_t grain = (total + threads - 1) / threads;
    util::parallelFor(*pool, int64_t{0}, total, grain, body);
}

void InstanceNormalizationLayer::computeCpu() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<core::ConstTensor> input = x->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> scale =
        lockBlob(inputs_, 1)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> bias =
        lockBlob(inputs_, 2)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::Tensor> output =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    const Shape& shape = input->getShape();
    const uint64_t channels = shape.dim(1);
    // An input of [2, 3, 4, 5] gives 3 channels, 2 * 3 = 6 instances and 4 * 5 = 20 values per
    // instance.
    const uint64_t instances = shape.countTo(2);
    const uint64_t spatial = shape.countFrom(2);
    // checkBlobs compared the element counts when the shapes were settled; the
    // tensors in hand are checked again before any pointer is walked.
    if (scale->getShape().elementCount() < channels || bias->getShape().elementCount() < channels ||
        output->getShape().elementCount() != shape.elementCount()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Invalid weight(var) shape.");
    }
    normalize(instance_, output->getMutableDataAs<float>(), input->getDataAs<float>(),
              scale->getDataAs<float>(), bias->getDataAs<float>(), instances, channels, spatial,
              epsilon_);
}

bool InstanceNormalizationLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    // The output descriptor comes from the inferred shape, not from the output blob, so the answer
    // does not depend on that blob having its shape yet.
    const dnn::DnnShapeDescriptor output = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor input = lockBlob(inputs_, 0)->getSettledDims();
    const dnn::DnnShapeDescriptor scale = lockBlob(inputs_, 1)->getSettledDims();
    const dnn::DnnShapeDescriptor bias = lockBlob(inputs_, 2)->getSettledDims();
    return module->isInstanceNormalizationSupported(&output, &input, &scale, &bias, epsilon_);
}

// [2, 3, 4, 5, 6] becomes [2, 3, 4, 30], and spatial extents {2, 3, 4, 5} go to {2, 3, 20} and
// then {2, 60}. The element count is kept and no data moves. Merging extents that are not
// neighbours is allowed because the statistics cover the whole block, whatever the order of its
// values.
Shape InstanceNormalizationLayer::foldedShape(const Shape& shape) {
    if (shape.rank() <= 4) return shape;
    std::vector<uint64_t> spatial;
    for (uint32_t i = 2; i < shape.rank(); ++i) spatial.push_back(shape.dim(static_cast<int32_t>(i)));
    while (spatial.size() > 2) {
        std::sort(spatial.begin(), spatial.end());
        const uint64_t merged = spatial[spatial.size() - 2] * spatial.back();
        spatial.pop_back();
        spatial.back() = merged;
    }
    return Shape(std::vector<uint64_t>{shape.dim(0), shape.dim(1), spatial[0], spatial[1]});
}

void InstanceNormalizationLayer::computeDnn() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> scale = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = lockBlob(inputs_, 2);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    // A handle may keep the weights it was made with only while they are constants.
    if (!scale->isConstant() || !bias->isConstant()) releaseDnnHandle();
    // Held until the end of the method: the Restore object below keeps only a raw pointer to the
    // module, and being declared later it is destroyed first.
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    dnn::DnnMemoryRef output = y->getDnnMemoryForWrite();
    dnn::DnnMemoryRef input = x->getDnnMemoryForRead();
    dnn::DnnMemoryRef scaleMemory = scale->getDnnMemoryForRead();
    dnn::DnnMemoryRef biasMemory = bias->getDnnMemoryForRead();

    // Inputs of rank 5 and more are shown to the module as [N, C, s1, s2] for the
    // run; the real records come back afterwards, also when the run throws.
    // Shape records hold 32-bit extents: larger tensors stay on the CPU.
    if (x->getShape().elementCount() > static_cast<uint64_t>(INT32_MAX)) {
        throw NodraUnsupportedDnnLayer(getTypeName(), "The input is too large.");
    }
    const Shape folded = foldedShape(x->getShape());
    const bool refolded = x->getShape().rank() > 4;
    // The destructor puts the real shapes back on normal return and on an exception alike. It must
    // not throw itself, since that would end the program while another exception is in flight,
    // hence the catch-all.
    struct Restore {
        dnn::DnnAcceleratorModule* module;
        dnn::DnnMemoryRef output, input;
        DimXYZW outputShape, inputShape;
        bool active;
        ~Restore() {
            if (!active) return;
            try {
                module->reshapeMemory(output, outputShape, false);
                module->reshapeMemory(input, inputShape, false);
            } catch (...) {
                // The run's own error (or none) is the one to report.
            }
        }
    } restore{module.get(), output, input, y->getShape().toDimXYZW(), x->getShape().toDimXYZW(),
              false};
    if (refolded) {
        module->reshapeMemory(output, folded.toDimXYZW(), true);
        // Set between the two reshapes: if the second one throws, the output already carries the
        // folded shape and has to be restored. If the first throws, there is nothing to undo.
        restore.active = true;
        module->reshapeMemory(input, folded.toDimXYZW(), true);
    }
    // Must follow the refolding, so that updating and creating a handle both see the folded
    // shapes. Epsilon is passed only on creation; an updated handle can keep its value because
    // epsilon_ does not change after construction.
    rebindOrCreateDnnHandle(
        module->updateInstanceNormalizationHandle(getDnnHandle(), output, input, scaleMemory,
                                                  biasMemory),
        [&] {
            return module->createInstanceNormalizationHandle(output, input, scaleMemory, biasMemory,
                                                             epsilon_);
        },
        getTypeName(), "Cannot create handle.");
    module->runInstanceNormalization(getDnnHandle());
}

// ---- builder

InstanceNormalizationLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "epsilon") {
            // The member's default of 1e-5 stays only when the node has no epsilon attribute at
            // all.
            epsilon = attribute.getFloat("f", 0.0f);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> InstanceNormalizationLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<InstanceNormalizationLayer>(epsilon);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
