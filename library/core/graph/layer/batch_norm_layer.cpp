/*
 * Normalizes each channel of X as y = (x - mean) * s + b, on the CPU or through an accelerator
 * module, for two input orders: ONNX (X, scale, bias, mean, variance) and Caffe (X, mean,
 * variance, accumulation weight). Both compute paths first run prepareFactors, which folds the
 * variance, epsilon and any scale into one multiplier per channel, kept in internalScaleVar_;
 * Caffe also keeps a rescaled mean in internalMean_. The CPU path then reduces the work to s*x + t
 * and applies a fused activation in the same pass. The accelerator path hands the same factors to
 * a module handle, which is reused while the shape stays the same and the module accepts the new
 * memory.
 */
#include "core/graph/layer/batch_norm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation.h"
#include "core/tensor_op/parallel_elements.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnimplemented;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {


// N, C, S of the channel geometry: X read as N*C rows of S elements.
struct Geometry {
    // An axis the shape does not have counts as 1, so the products n * c and n * s hold for low
    // ranks too.
    uint64_t n = 1;
    uint64_t c = 1;
    uint64_t s = 1;
};

// A shape [2, 3, 4, 5] gives n = 2, c = 3, s = 20, that is 6 rows of 20 elements, where row r
// belongs to channel r % 3. A rank 1 shape has one channel and one element per row; rank 2 has one
// element per row.
Geometry geometryOf(const Shape& shape) {
    Geometry g;
    const uint32_t rank = shape.rank();
    if (rank >= 1) g.n = shape.dims()[0];
    if (rank >= 2) g.c = shape.dims()[1];
    g.s = rank > 2 ? shape.countFrom(2) : 1;
    return g;
}

// The blob's values as float32 (converted from its own type).
std::vector<float> readChannelFloats(Blob& blob) {
    std::shared_ptr<core::ConstTensor> tensor = blob.getTensorForRead(util::kDatatypeFloat32);
    const float* data = tensor->getDataAs<float>();
    // The values are copied out, so the result stays valid after the tensor is released and after
    // the blob is written again.
    return std::vector<float>(data, data + blob.getShape().elementCount());
}

// Gives the blob a float32 shape and the values.
void writeFloats(Blob& blob, const Shape& shape, const std::vector<float>& values) {
    // Type and shape are set before the tensor is requested, since the write below relies on room
    // for values.size() floats; the shape must hold at least that many elements.
    blob.setDatatype(util::kDatatypeFloat32);
    blob.setShape(shape);
    std::shared_ptr<core::Tensor> tensor = blob.getTensorForWrite(util::kDatatypeFloat32);
    float* data = tensor->getMutableDataAs<float>();
    for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    // The write tensor is let go before finishUpdate, so this function holds no writable view once
    // the update is declared finished.
    tensor.reset();
    blob.finishUpdate();
}

// The least elements of a task of the normalization's loop, below the element-wise
// loops' kMinTaskElements: a pre-activation normalization reads features written on
// every core, and a share per thread overlaps those reads. Case: densenet121's
// normalizations on 14x14 and 7x7 maps, 4 threads (nodra_run --profile).
constexpr uint64_t kBatchNormMinTaskElements = 8192;

// Rows in one share per thread, each of at least kBatchNormMinTaskElements, thread
// t first on the t-th share: the 1x1 layer after a pre-activation normalization
// that sums its input channels in slices by thread (the pointwise slices' rounds)
// reads the channels that thread wrote, from its own caches (densenet121's 14x14
// reducers on 4 threads; figures in bench/notes/models.md).
uint64_t batchNormMinRows(uint64_t inner) {
    // Rounds up to whole rows: 14x14 maps have inner = 196, so (8192 + 195) / 196 = 42 rows, or
    // 8232 elements, where 41 rows would fall short at 8036. The max keeps an inner of 0 from
    // dividing by zero.
    return (kBatchNormMinTaskElements + inner - 1) / std::max<uint64_t>(inner, 1);
}

// Largest finite half-precision value.
constexpr float kHalfMax = 65504.0f;

// The rank code of the accelerator's batch normalization: 1, 2, 4, 8 for ranks 2 to
// 5, 0 for any other rank.
int32_t batchNormRankCode(uint32_t rank) { return rank >= 2 && rank <= 5 ? 1 << (rank - 2) : 0; }

}  // namespace

BatchNormLayer::BatchNormLayer(bool useGlobalStatsValue, float epsilonValue)
    : epsilon(epsilonValue), useGlobalStats(useGlobalStatsValue) {}

// Checks counts and types first and element counts last, because the channel count is read from
// input 0, which must be known to exist by then. Every violation found here is reported as
// NodraInvalidLayer.
void BatchNormLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    const size_t count = inputs_.size();
    if (onnx_ == kFormatOnnx) {
        if (count != 5) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Expected ", 5, " input blobs, but ", count,
                                                  " blobs specified."));
        }
        // Pairs each second parameter with the one before it: bias (2) must have the type of scale
        // (1), and variance (4) the type of mean (3). The two pairs may differ from each other and
        // from X. An empty slot skips its comparison.
        for (size_t i : {size_t{2}, size_t{4}}) {
            std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
            std::shared_ptr<Blob> partner = getBlobAt(inputs_, i - 1);
            if (input && partner && input->getDatatype() != partner->getDatatype()) {
                throw NodraInvalidLayer(
                    name_, getDisplayType(),
                    concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                                  util::datatypeName(partner->getDatatype()), " but actual is ",
                                  util::datatypeName(input->getDatatype()), " ."));
            }
        }
    } else if (count < 1 || count > 4) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 1, "-", 4, " input blobs, but ", count, " blobs specified."));
    }
    // Only the Caffe form gets here with fewer than two inputs, having X alone, and then there are
    // no parameters to measure.
    if (count < 2) return;
    // For X of shape [8, 64, 7, 7] this is 64, so each per-channel parameter must hold 64 values.
    // Only element counts are compared, so a parameter shaped [1, 64, 1, 1] passes as well as
    // [64].
    const uint64_t channels = geometryOf(lockBlob(inputs_, 0)->getShape()).c;
    const auto expect = [&](size_t index, uint64_t elements, const char* message) {
        if (lockBlob(inputs_, index)->getShape().elementCount() != elements) {
            throw NodraInvalidLayer(name_, getDisplayType(), message);
        }
    };
    if (onnx_ == kFormatOnnx) {
        expect(1, channels, "Invalid weight(scale) shape.");
        expect(3, channels, "Invalid weight(mean) shape.");
        expect(4, channels, "Invalid weight(var) shape.");
        expect(2, channels, "Invalid bias shape.");
    } else {
        expect(1, channels, "Invalid weight(mean) shape.");
        expect(2, channels, "Invalid weight(var) shape.");
        // The Caffe factor is one number for the whole layer, not one per channel.
        expect(3, 1, "Invalid weight(scale) shape.");
    }
}

OutputShapeInfoList BatchNormLayer::inferOutputShapes() {
    OutputShapeInfoList shapes{lockBlob(inputs_, 0)->getShape()};
    if (onnx_ == kFormatOnnx) {
        // Outputs after the first carry no data in the ONNX form. They get a default shape here
        // and type 0 in inferOutputDatatypes, and clearExtraOutputs empties them after each
        // computation.
        for (size_t i = 1; i < outputs_.size(); ++i) shapes.push_back(Shape());
    }
    return shapes;
}

DatatypeList BatchNormLayer::inferOutputDatatypes() {
    DatatypeList types{lockBlob(inputs_, 0)->getDatatype()};
    if (onnx_ == kFormatOnnx) {
        for (size_t i = 1; i < outputs_.size(); ++i) types.push_back(0);
    }
    return types;
}

// Output 0 may share X's memory: the CPU loops write each element only after reading the one at
// the same position, and batch statistics are complete before the first write. A change to the
// loops must keep that order.
InplaceBlobMap BatchNormLayer::getInplaceBlobMap() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> output = getBlobAt(outputs_, 0);
    if (!input || !output) return {};
    return {{input, output}};
}

// Dropping the factor blobs is what makes the next prepareFactors compute them again even when all
// parameters are constant.
void BatchNormLayer::clearCache() {
    internalScaleVar_.reset();
    internalMean_.reset();
}

// The same slot means different things in the two orders: input 1 is the mean for Caffe and the
// scale for ONNX. Factors and a handle derived under the old order would therefore be wrong and
// are dropped with the switch.
void BatchNormLayer::useOnnxLayout() {
    onnx_ = kFormatOnnx;
    clearCache();
    releaseDnnHandle();
}

// An X without elements needs no arithmetic; the output only takes over the inferred shape, and
// true reports the layer as done.
bool BatchNormLayer::skipCompute() {
    if (!lockBlob(inputs_, 0)->getShape().isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(inferOutputShapes().front().shape);
    return true;
}

// Fills internalScaleVar_, and for Caffe internalMean_, from the parameter inputs. The result is
// cached only while every parameter is constant; a single variable one causes a rebuild on each
// call. Callers must run this before they read either blob.
void BatchNormLayer::prepareFactors() {
    bool constant = true;
    for (size_t i = 1; i < inputs_.size() && i <= 4; ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (input && !input->isConstant()) constant = false;
    }
    // ONNX needs just the multiplier, since its mean is read straight from input 3. Caffe needs
    // both blobs, so a missing internalMean_ forces the rebuild.
    if ((onnx_ == kFormatOnnx || internalMean_) && internalScaleVar_ && constant) return;
    releaseDnn();
    if (onnx_ == kFormatOnnx) {
        if (!internalScaleVar_) internalScaleVar_ = makeBlob(name_ + "_internal_scale_var", instance_);
        std::shared_ptr<Blob> scaleBlob = lockBlob(inputs_, 1);
        const std::vector<float> scale = readChannelFloats(*scaleBlob);
        const std::vector<float> var = readChannelFloats(*lockBlob(inputs_, 4));
        std::vector<float> factor(scale.size());
        for (size_t i = 0; i < scale.size(); ++i) {
            // With scale 3, variance 4 and a negligible epsilon the factor is 3 / 2 = 1.5. Epsilon
            // is added under the root, which keeps a channel of zero variance from dividing by
            // zero when epsilon is positive.
            factor[i] = scale[i] / std::sqrt(var[i] + epsilon);
        }
        writeFloats(*internalScaleVar_, scaleBlob->getShape(), factor);
        return;
    }
    std::shared_ptr<Blob> meanBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> varBlob = lockBlob(inputs_, 2);
    const std::vector<float> f = readChannelFloats(*lockBlob(inputs_, 3));
    // An empty factor blob is treated like a weight of 0.
    const float f0 = f.empty() ? 0.0f : f[0];
    // Caffe stores the sums of the moving averages together with their weight;
    // a weight of 0 means the statistics were never accumulated.
    const float k = f0 == 0.0f ? 0.0f : 1.0f / f0;
    if (!internalScaleVar_) internalScaleVar_ = makeBlob(name_ + "_internal_scale_var", instance_);
    if (!internalMean_) internalMean_ = makeBlob(name_ + "_internal_mean", instance_);
    std::vector<float> mean = readChannelFloats(*meanBlob);
    std::vector<float> var = readChannelFloats(*varBlob);
    // With a weight of 4, k is 0.25: a stored mean sum of 8 becomes 2, and a stored variance sum
    // of 36 becomes 9, giving a factor of about 1/3. With k = 0 the mean is 0 and every factor is
    // 1 / sqrt(epsilon).
    for (float& m : mean) m = m * k;
    for (float& v : var) v = 1.0f / std::sqrt(v * k + epsilon);
    writeFloats(*internalMean_, meanBlob->getShape(), mean);
    writeFloats(*internalScaleVar_, varBlob->getShape(), var);
}

// Measures mean and variance over the batch and spatial axes of X and overwrites the two internal
// blobs. computeCpu must call it after prepareFactors, which could otherwise replace the measured
// values, and before it reads the factors.
void BatchNormLayer::computeBatchStatistics(const float* x, uint64_t n, uint64_t c, uint64_t s) {
    if (!internalScaleVar_) internalScaleVar_ = makeBlob(name_ + "_internal_scale_var", instance_);
    if (!internalMean_) internalMean_ = makeBlob(name_ + "_internal_mean", instance_);
    std::vector<float> sum(c, 0.0f);
    std::vector<float> sumsq(c, 0.0f);
    for (uint64_t b = 0; b < n; ++b) {
        for (uint64_t ch = 0; ch < c; ++ch) {
            const float* row = x + (b * c + ch) * s;
            for (uint64_t k = 0; k < s; ++k) {
                sum[ch] += row[k];
                sumsq[ch] += row[k] * row[k];
            }
        }
    }
    const float count = static_cast<float>(n * s);
    for (uint64_t ch = 0; ch < c; ++ch) {
        const float mean = sum[ch] / count;
        // The variance is the mean of the squares less the square of the mean, divided by the full
        // count. Values 1 and 3 give sums 4 and 10, mean 2 and variance 10 / 2 - 4 = 1.
        const float var = sumsq[ch] / count - mean * mean;
        // The accumulators are reused for the results: from here sum holds the mean and sumsq the
        // factor 1 / sqrt(var + epsilon).
        sum[ch] = mean;
        sumsq[ch] = 1.0f / std::sqrt(var + epsilon);
    }
    const Shape shape(std::vector<int64_t>{static_cast<int64_t>(c)});
    writeFloats(*internalMean_, shape, sum);
    writeFloats(*internalScaleVar_, shape, sumsq);
}

std::string BatchNormLayer::getTypeName() {
    return fusedActivation_ ? "BatchNorm/" + fusedActivation_->getTypeName() + "[FUSED]"
                            : "BatchNorm";
}

// Passing null removes the fusion, as the other methods test only the pointer. While one is set,
// isDnnSupported answers false and the layer reports itself as not served by the accelerator.
void BatchNormLayer::setFusedActivation(std::shared_ptr<ActivationLayer> activation) {
    fusedActivation_ = std::move(activation);
}

void BatchNormLayer::computeCpu() {
    prepareFactors();
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Geometry g = geometryOf(input->getShape());
    std::shared_ptr<core::Tensor> destination = output->getTensorForWrite(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> source = input->getTensorForRead(util::kDatatypeFloat32);
    // The loops below work on raw float pointers, so both tensors must really be float32 before
    // either pointer is taken.
    if (destination->getDatatype() != util::kDatatypeFloat32 ||
        source->getDatatype() != util::kDatatypeFloat32) {
        throw NodraUnimplemented("batchnorm only support float type");
    }
    const float* x = source->getDataAs<float>();
    float* y = destination->getMutableDataAs<float>();
    if (!useGlobalStats) computeBatchStatistics(x, g.n, g.c, g.s);

    const std::vector<float> scale = readChannelFloats(*internalScaleVar_);
    // Only the Caffe order has its mean in internalMean_; its bias stays at 0 because that form
    // has no bias input.
    const std::vector<float> mean =
        readChannelFloats(onnx_ == kFormatOnnx ? *lockBlob(inputs_, 3) : *internalMean_);
    std::vector<float> bias(g.c, 0.0f);
    if (onnx_ == kFormatOnnx) bias = readChannelFloats(*lockBlob(inputs_, 2));
    // Per-channel offset t = b - mu*s, so each element takes s*x + t.
    std::vector<float> offset(g.c);
    for (uint64_t c = 0; c < g.c; ++c) {
        // Continuing the factor of 1.5 with mean 10 and bias 1, the offset is 1 - 15 = -14, and x
        // = 12 gives 18 - 14 = 4, the same as 3 * (12 - 10) / 2 + 1.
        const float product = mean[c] * scale[c];
        offset[c] = bias[c] - product;
    }
    const uint64_t channels = g.c;
    const uint64_t inner = g.s;
    // The fused activation: a clamp (Relu, Clip) is taken in the element loop, any
    // other is applied to each row right after it, while the row is in cache. Either
    // way the bits are those of the activation's own pass over the output.
    simd::ActivationNormal* activation = nullptr;
    simd::ActivationInlineForm form;
    bool clamp = false;
    if (fusedActivation_) {
        fusedActivation_->prepareSimdActivation(util::kDatatypeFloat32, output->getShape());
        // Only an element-wise kernel can be applied row by row from several threads, so any other
        // kind of activation is refused here.
        activation =
            dynamic_cast<simd::ActivationNormal*>(fusedActivation_->getSimdActivation().get());
        if (!activation)
            throw NodraUnimplemented("batchnorm: the fused activation is not element-wise");
        activation->prepare();
        clamp =
            activation->inlineForm(form) && form.kind == simd::ActivationInlineForm::Kind::Clamp;
    }
    const uint64_t rows = g.n * g.c;
    if (clamp) {
        normalizeClamped(kernelContextOf(instance_), x, y, rows, channels, inner, scale.data(),
                         offset.data(), form.lo, form.hi);
        // The clamp itself was done by the loop from form.lo and form.hi, but prepare was called,
        // so finish still closes the pair.
        activation->finish();
        clearExtraOutputs();
        return;
    }
    const auto body = [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) {
            // Rows run through all channels of one sample before the next sample: with 3 channels,
            // row 4 is channel 1 of sample 1.
            const uint64_t c = static_cast<uint64_t>(r) % channels;
            const float s = scale[c];
            const float t = offset[c];
            const float* in = x + static_cast<uint64_t>(r) * inner;
            float* out = y + static_cast<uint64_t>(r) * inner;
            for (uint64_t i = 0; i < inner; ++i) {
                const float product = s * in[i];
                out[i] = product + t;
            }
            if (!activation) continue;
            for (uint64_t done = 0; done < inner;) {
                // The activation takes a 32-bit count, so a row longer than INT32_MAX elements is
                // passed in several pieces.
                const uint64_t count = std::min<uint64_t>(inner - done, INT32_MAX);
                activation->apply(out + done, static_cast<int32_t>(count));
                done += count;
            }
        }
    };
    // Tasks are split by whole rows and each row is written by one task, so the threads share only
    // the read-only factors and the prepared activation.
    tensor_op::parallelForElementsByThread(
        kernelContextOf(instance_), rows, batchNormMinRows(inner),
        [&body](uint64_t first, uint64_t last) {
            body(static_cast<int64_t>(first), static_cast<int64_t>(last));
        });
    // Runs after the parallel loop, when no row still needs the activation.
    if (activation) activation->finish();
    clearExtraOutputs();
}

// The same loop as in computeCpu with the bounds taken inline, which avoids a second walk over
// each row. x and y may be the same buffer.
void BatchNormLayer::normalizeClamped(const KernelContext& context, const float* x, float* y,
                                      uint64_t rows, uint64_t channels, uint64_t inner,
                                      const float* scale, const float* offset, float lo, float hi) {
    const auto body = [&](uint64_t first, uint64_t last) {
        for (uint64_t r = first; r < last; ++r) {
            const uint64_t c = r % channels;
            const float s = scale[c];
            const float t = offset[c];
            const float* in = x + r * inner;
            float* out = y + r * inner;
            // The packed maximum and minimum: a NaN gives the bound.
            for (uint64_t i = 0; i < inner; ++i) {
                const float product = s * in[i];
                const float v = product + t;
                // The comparison order matters for NaN: v > lo is false, so lo is taken. With
                // bounds 0 and 6, -1 gives 0, 7 gives 6 and NaN gives 0. Writing the test as v <
                // lo ? lo : v would let the NaN through.
                const float low = v > lo ? v : lo;
                out[i] = low < hi ? low : hi;
            }
        }
    };
    tensor_op::parallelForElementsByThread(context, rows, batchNormMinRows(inner), body);
}

// Offers the whole layer as min(max(scale * x + offset, lo), hi) per channel, for a caller that
// wants to compute it itself. This works only with given statistics, constant parameters and a
// fused activation that is a clamp. On false the four output arguments are left untouched.
bool BatchNormLayer::clampFactors(const Shape& inputShape, std::vector<float>& scale,
                                  std::vector<float>& offset, float& lo, float& hi) {
    if (!useGlobalStats || !fusedActivation_ || !allInputsConstant(inputs_, {1, 2, 3, 4})) {
        return false;
    }
    fusedActivation_->prepareSimdActivation(util::kDatatypeFloat32, inputShape);
    auto* activation =
        dynamic_cast<simd::ActivationNormal*>(fusedActivation_->getSimdActivation().get());
    simd::ActivationInlineForm form;
    if (!activation) return false;
    activation->prepare();
    const bool clamp =
        activation->inlineForm(form) && form.kind == simd::ActivationInlineForm::Kind::Clamp;
    // The activation is prepared only to ask for its form, so it is finished before any return;
    // the bounds survive in the local form.
    activation->finish();
    if (!clamp) return false;
    prepareFactors();
    const uint64_t channels = geometryOf(inputShape).c;
    std::vector<float> factor = readChannelFloats(*internalScaleVar_);
    const std::vector<float> mean =
        readChannelFloats(onnx_ == kFormatOnnx ? *lockBlob(inputs_, 3) : *internalMean_);
    std::vector<float> bias(channels, 0.0f);
    if (onnx_ == kFormatOnnx) bias = readChannelFloats(*lockBlob(inputs_, 2));
    // The offset loop indexes all three vectors by channel, so each must match the channel count
    // of inputShape, which comes from the caller.
    if (factor.size() != channels || mean.size() != channels || bias.size() != channels) {
        return false;
    }
    offset.resize(channels);
    for (uint64_t c = 0; c < channels; ++c) {
        const float product = mean[c] * factor[c];
        offset[c] = bias[c] - product;
    }
    scale = std::move(factor);
    lo = form.lo;
    hi = form.hi;
    return true;
}

bool BatchNormLayer::isDnnSupported() {
    // Measured statistics and a fused activation are CPU computations.
    if (!useGlobalStats || fusedActivation_) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const bool onnx = onnx_ == kFormatOnnx;
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const dnn::DnnShapeDescriptor output = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor x = input->getSettledDims();
    // Before the first computation the internal factors do not exist yet; the
    // parameter inputs they are derived from have the same shapes.
    const dnn::DnnShapeDescriptor mean =
        onnx ? lockBlob(inputs_, 3)->getSettledDims()
             : (internalMean_ ? internalMean_ : lockBlob(inputs_, 1))->getSettledDims();
    const dnn::DnnShapeDescriptor factor =
        (internalScaleVar_ ? internalScaleVar_ : lockBlob(inputs_, onnx ? 1 : 2))
            ->getSettledDims();
    // The Caffe form has no bias, which is told to the module by the absent descriptor rather than
    // by a blob of zeros.
    const dnn::DnnShapeDescriptor bias =
        onnx ? lockBlob(inputs_, 2)->getSettledDims() : dnn::absentDescriptor();
    return module->isBatchNormalizationSupported(&output, &x, &mean, &factor, &bias,
                                                 batchNormRankCode(input->getShape().rank()));
}

// Must run before prepareDnnHandle, which dereferences the internal blobs without creating them.
void BatchNormLayer::prepareDnnFactors() {
    prepareFactors();
    // With variable parameters the factors were just recomputed, so a handle made for the earlier
    // values is not carried over.
    if (!allInputsConstant(inputs_, {1, 2, 3, 4})) releaseDnnHandle();
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    if (!instance || !instance->isAcceleratorFp16()) return;
    // In half precision a factor beyond 65504 cannot be represented. A variance near 0 can cause
    // this: scale 1 with variance + epsilon = 1e-10 gives 100000, which is refused.
    for (const float value : readChannelFloats(*internalScaleVar_)) {
        // Written so that a NaN factor is refused as well.
        if (!(value >= -kHalfMax && value <= kHalfMax)) {
            throw NodraDnnError("FP16 range overflow(scale).");
        }
    }
}

// An empty input reference means in place: the output memory already holds X. The bias reference
// likewise stays empty for the Caffe form.
void BatchNormLayer::prepareDnnHandle(const Shape& shape, const dnn::DnnMemoryRef& output,
                                      const dnn::DnnMemoryRef& input) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer("BatchNorm", "accelerator module is not available.");
    }
    const bool onnx = onnx_ == kFormatOnnx;
    dnn::DnnMemoryRef mean = (onnx ? lockBlob(inputs_, 3) : internalMean_)->getDnnMemoryForRead();
    dnn::DnnMemoryRef factor = internalScaleVar_->getDnnMemoryForRead();
    dnn::DnnMemoryRef bias;
    if (onnx) bias = lockBlob(inputs_, 2)->getDnnMemoryForRead();
    // The existing handle is kept only if the shape is unchanged and the module accepts the new
    // memory references. The shape test comes first, so an update is not tried for another shape.
    if (shape == dnnShape_ &&
        module->updateBatchNormalizationHandle(getDnnHandle(), output, input, mean, factor, bias)) {
        return;
    }
    dnn::DnnHandleRef handle = module->createBatchNormalizationHandle(
        output, input, mean, factor, bias, batchNormRankCode(shape.rank()));
    if (handle.expired()) throw NodraUnsupportedDnnLayer("BatchNorm", "Cannot create handle.");
    module.reset();
    setDnnHandle(handle);
    // Recorded only once a handle exists, so a failed creation does not mark this shape as
    // prepared.
    dnnShape_ = shape;
}

void BatchNormLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    // Rank 5 goes to the module with flag 8 (its support query judges the channels as
    // the inner factor of w = N * C); no flag exists above rank 5.
    if (input->getShape().rank() > 5) {
        throw NodraUnsupportedDnnLayer("BatchNorm", "ND batchnorm is not supported.");
    }
    prepareDnnFactors();
    // In place the handle works on the output memory alone, which holds X.
    if (input == output || Blob::sharesMainBuffer(*input, *output)) {
        prepareDnnHandle(output->getShape(), output->getDnnMemoryForWrite(), dnn::DnnMemoryRef());
    } else {
        dnn::DnnMemoryRef x = input->getDnnMemoryForRead();
        prepareDnnHandle(input->getShape(), output->getDnnMemoryForWrite(), x);
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer("BatchNorm", "accelerator module is not available.");
    }
    module->runBatchNormalization(getDnnHandle());
    clearExtraOutputs();
}

void BatchNormLayer::clearExtraOutputs() {
    if (onnx_ != kFormatOnnx) return;
    // Starts at 1 to leave Y alone; optional outputs that were not connected have no blob and are
    // passed over.
    for (size_t i = 1; i < outputs_.size(); ++i) {
        std::shared_ptr<Blob> extra = getBlobAt(outputs_, i);
        if (extra) extra->clearShape(Shape::makeEmpty());
    }
}

// ---- builders

BatchNormLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name == "epsilon") {
            epsilon = attribute.getFloat("f", 0.0f);
        } else if (name == "is_test") {
            useGlobalStats = true;
        } else if (name == "spatial") {
            // Only an explicit 1 is accepted: an attribute without an integer value reads as 0 and
            // is refused too.
            if (attribute.getInt("i", 0) != 1) {
                throw NodraLayerInitializeFailed("Spatial is not supported.");
            }
        } else if (name == "momentum" || name == "consumed_inputs") {
            // Training-only attributes.
        } else if (name == "training_mode" && opset >= 14) {
            // Known only from opset 14 on; in an older model the same name falls through to the
            // unknown-attribute failure.
            if (attribute.getInt("i", 0) != 0) {
                throw NodraLayerInitializeFailed("training_mode=true is not supported.");
            }
        } else {
            failUnknownAttribute(name);
        }
    });
    // An ONNX node uses the mean and variance it is given, whether or not is_test was present.
    useGlobalStats = true;
}

std::shared_ptr<LayerBase> BatchNormLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<BatchNormLayer>(useGlobalStats, epsilon);
    initLayer(*layer, instance);
    return layer;
}

BatchNormLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "batch_norm_param");
    // Without a batch_norm_param block the builder's own defaults stay in force. With one, a
    // missing use_global_stats means true and a missing eps keeps the default epsilon.
    if (layer.count("batch_norm_param") > 0) {
        IPTree& param = layer.getChild("batch_norm_param");
        // moving_average_fraction is accepted as a keyword but not read, since it only concerns
        // how statistics are accumulated in training.
        IPTree::checkKeywords(param, {"use_global_stats", "moving_average_fraction", "eps"});
        useGlobalStats = param.getBool("use_global_stats", true);
        epsilon = param.getFloat("eps", epsilon);
    }
}

std::shared_ptr<LayerBase> BatchNormLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<BatchNormLayer>(useGlobalStats, epsilon);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
