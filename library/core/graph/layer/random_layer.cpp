/*
 * Fills a tensor with normal, uniform or Bernoulli numbers, either on the CPU or through an
 * accelerator module. The ONNX builder turns the operator name into a kind and gathers the
 * parameters, and the kind then decides where the shape comes from and which distribution is
 * drawn. Two separate random states exist: computeCpu advances generator_, while computeDnn
 * advances seed_ and leaves generator_ alone. A stored dtype of 0 means the type of input 0, so
 * inferOutputDatatypes, not the field, tells what the output holds.
 */
#include "core/graph/layer/random_layer.h"

#include <cmath>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraInvalidState;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

// These names must stay in step with the chain in the OnnxBuilder constructor, which throws for a
// name it cannot map to a kind.
bool RandomLayer::handlesOnnxOp(const std::string& opType) {
    return opType == "RandomUniform" || opType == "RandomNormal" || opType == "RandomUniformLike" ||
           opType == "RandomNormalLike" || opType == "Bernoulli";
}

// The kind is stored unchecked; an unknown one throws later, in the methods that switch on it. A
// seed of -1 starts the generator from 4294967295.
RandomLayer::RandomLayer(int32_t kind, int32_t dtype, Shape shape, int32_t seed, float mean,
                         float scale, float low, float high)
    : dtype_(dtype),
      shape_(std::move(shape)),
      kind_(kind),
      seed_(seed),
      mean_(mean),
      scale_(scale),
      high_(high),
      low_(low),
      generator_(static_cast<uint32_t>(seed)) {}

std::string RandomLayer::getTypeName() {
    switch (kind_) {
        case kNormal:
            return "RandomNormal";
        case kUniform:
            return "RandomUniform";
        case kNormalLike:
            return "RandomNormalLike";
        case kUniformLike:
            return "RandomUniformLike";
        case kBernoulli:
            return "Bernoulli";
        default:
            throw NodraInvalidLayer(concatMessage("Unexpected mode=", kind_));
    }
}

// The Like forms share a code with their plain forms, since they differ only in where shape and
// type come from.
int32_t RandomLayer::distributionCode() const {
    switch (kind_) {
        case kNormal:
        case kNormalLike:
            return 1;
        case kUniform:
        case kUniformLike:
            return 0;
        case kBernoulli:
            return 2;
        default:
            throw NodraInvalidState("Unexpected mode for DNN module.");
    }
}

void RandomLayer::checkBlobs() {
    // Null entries pass this loop; the test further down refuses one where an input is required.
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
    // Has to precede the type check below, because inferOutputDatatypes reads input 0 when dtype_
    // is 0. The two plain kinds put no limit on the number of inputs.
    if (isLikeOrBernoulli() && (inputs_.size() != 1 || !inputs_[0])) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                          " input and ", outputs_.size(), " output blobs specified."));
    }
    // A Like form without "dtype" writes its input's type, which may be one the layer
    // does not write.
    const int32_t type = inferOutputDatatypes().front();
    if (!random_draws::isDrawableDatatype(type)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unsupported output datatype ", util::datatypeName(type), "."));
    }
}

OutputShapeInfoList RandomLayer::inferOutputShapes() {
    if (isLikeOrBernoulli()) return {lockBlob(inputs_, 0)->getShape()};
    return {shape_};
}

DatatypeList RandomLayer::inferOutputDatatypes() {
    if (dtype_ != 0) return {dtype_};
    return {lockBlob(inputs_, 0)->getDatatype()};
}

// An empty output is settled here by setting its shape, so no number is drawn and neither
// generator_ nor seed_ moves.
bool RandomLayer::skipCompute() {
    const Shape shape = inferOutputShapes().front().shape;
    if (!shape.isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(shape);
    return true;
}

// The polar method with a pair cache that starts empty on every call: each accepted
// point (a, b) gives two values, f * a now and f * b for the next element; the second
// value of the last pair of a call is dropped.
void RandomLayer::drawNormal(float* y, uint64_t count) {
    // Local rather than a member, so a call depends only on the state of generator_ at its start.
    // For count = 3 the first element draws a pair, the second uses the pair's other half, and the
    // third draws a new pair.
    bool cached = false;
    float second = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
        float value = 0.0f;
        if (cached) {
            value = second;
            cached = false;
        } else {
            float a = 0.0f;
            float b = 0.0f;
            float s = 0.0f;
            // Picks points in the square from -1 to 1 until one lies inside the unit circle. About
            // 79% do (pi / 4), so the number of engine outputs used per pair varies, but it is
            // always even.
            do {
                a = 2.0f * random_draws::uniformFloat(generator_) - 1.0f;
                b = 2.0f * random_draws::uniformFloat(generator_) - 1.0f;
                // The squared distance from the origin. The loop condition makes it less than 1
                // and rules out zero coordinates, which keeps the logarithm below negative and
                // finite.
                s = b * b + a * a;
            } while (!(s < 1.0f) || a == 0.0f || b == 0.0f);
            float ls = 0.0f;
            if (s > 1e-4f) {
                ls = std::log(s);
            } else {
                // Scaled up first so that the squares do not lose their low bits.
                const int k = std::ilogb(std::fmax(std::fabs(b), std::fabs(a)));
                // Brings the larger coordinate into [1, 2) in magnitude: 1.5 * 2^-8 has k = -8 and
                // becomes 1.5. The new s then lies between 1 and 8.
                a = std::scalbn(a, -k);
                b = std::scalbn(b, -k);
                s = b * b + a * a;
                // Gives the logarithm of the unscaled s. The squares grew by 2^(-2k), so 2k * ln 2
                // is added back, and 1.3862944 is 2 * ln 2.
                ls = std::log(s) + static_cast<float>(k) * 1.3862944f;
            }
            // The scaling by 2^-k cancels between s here and the coordinates below, so both
            // branches share this formula. For a = 0.6 and b = 0.5, s is 0.61, f is about 1.273,
            // and the pair is about 0.764 and 0.637.
            const float f = std::sqrt(-2.0f * ls / s);
            value = f * a;
            second = f * b;
            cached = true;
        }
        y[i] = scale_ * value + mean_;
    }
}

void RandomLayer::computeCpu() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    // Every value passes through a float32 view; the blob converts to its own type.
    std::shared_ptr<Tensor> tensor = output->getTensorForWrite(util::kDatatypeFloat32);
    float* y = tensor->getMutableDataAs<float>();
    const uint64_t count = tensor->getShape().elementCount();
    switch (kind_) {
        case kUniform:
        case kUniformLike:
            for (uint64_t i = 0; i < count; ++i) {
                // With low_ = -1 and high_ = 3, a deviate of 0.25 gives 0.25 * 4 - 1 = 0. The
                // deviate can round up to 1, so high_ itself is a possible result.
                y[i] = random_draws::uniformFloat(generator_) * (high_ - low_) + low_;
            }
            break;
        case kNormal:
        case kNormalLike:
            drawNormal(y, count);
            break;
        case kBernoulli: {
            std::shared_ptr<ConstTensor> p =
                lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
            // The loop below indexes the probabilities by the output's count, so a shorter input
            // would be read past its end.
            if (p->getShape().elementCount() != count) {
                throw NodraInvalidLayer(name_, getDisplayType(), "Input and output sizes differ.");
            }
            const float* probability = p->getDataAs<float>();
            // A NaN probability compares false and gives 0.
            for (uint64_t i = 0; i < count; ++i) {
                // Drawn for every element, even where the probability is 0 or NaN, so the
                // generator advances by two outputs per element whatever the input holds.
                const double u = random_draws::uniformDouble(generator_);
                y[i] = static_cast<double>(probability[i]) > u ? 1.0f : 0.0f;
            }
            // Leaves before the truncation step, which 0 and 1 do not need.
            return;
        }
        default:
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Unexpected mode=", kind_));
    }
    // An integer output holds the values truncated toward zero, so that readers of the
    // float32 view see the integers the blob stands for.
    const int32_t type = inferOutputDatatypes().front();
    if (type == util::kDatatypeInt32 || type == util::kDatatypeInt64) {
        // Truncation drops the fraction on both sides of zero: 2.9 becomes 2 and -1.7 becomes -1.
        for (uint64_t i = 0; i < count; ++i) y[i] = std::trunc(y[i]);
    }
}

bool RandomLayer::isDnnSupported() {
    // Bernoulli has no accelerator form: the module is not asked.
    if (kind_ == kBernoulli) return false;
    // The module's memories hold floating-point numbers; integer outputs are drawn on
    // the CPU, which truncates them.
    const int32_t type = inferOutputDatatypes().front();
    if (type != util::kDatatypeFloat32 && type != util::kDatatypeFloat16 &&
        type != util::kDatatypeFloat64) {
        return false;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    // A named local because the module is given its address.
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    return module->isRandomSupported(&outRec, distributionCode());
}

void RandomLayer::computeDnn() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    dnn::DnnMemoryRef destination = output->getDnnMemoryForWrite();
    // distributionCode throws for an unknown kind, so Bernoulli is the one other case the creation
    // callback has to refuse.
    const bool normal = distributionCode() == 1;
    // updateRandomHandle is evaluated as an argument, before rebindOrCreateDnnHandle itself runs,
    // whereas the lambda is passed along uncalled. A handle created by the lambda starts from
    // seed_ as it stands before the advance below.
    rebindOrCreateDnnHandle(
        module->updateRandomHandle(getDnnHandle(), destination),
        [&] {
            if (kind_ == kBernoulli) {
                throw NodraUnsupportedDnnLayer("Random", "DNN Unsupported Random operator");
            }
            return normal ? module->createRandomNormalHandle(destination, mean_, scale_, seed_)
                          : module->createRandomUniformHandle(destination, low_, high_, seed_);
        },
        getTypeName(), "Cannot create handle.");
    // A handle made later (after a reshape or a fallback) starts from another seed.
    const uint64_t count = output->getShape().elementCount();
    // Added as uint32_t because signed overflow is undefined in C++. A seed of 2147483647 after 10
    // elements becomes -2147483639. The advance comes before the run, so it stays in place even if
    // the run throws.
    seed_ = static_cast<int32_t>(static_cast<uint32_t>(seed_) + static_cast<uint32_t>(count));
    module->runRandom(getDnnHandle());
}

RandomLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    if (opType == "RandomNormal") {
        kind = kNormal;
    } else if (opType == "RandomUniform") {
        kind = kUniform;
    } else if (opType == "RandomNormalLike") {
        kind = kNormalLike;
    } else if (opType == "RandomUniformLike") {
        kind = kUniformLike;
    } else if (opType == "Bernoulli") {
        kind = kBernoulli;
    } else {
        throw NodraLayerInitializeFailed("Unsupported layer: " + opType);
    }
    // Without "dtype" the first two write float32, the others their input's type.
    dtype = kind <= kUniform ? util::kDatatypeFloat32 : 0;
    // Tells a dtype written in the model from the default set above. A given value must be a
    // drawable type, while the default 0 is left for checkBlobs to resolve against the input.
    bool dtypeGiven = false;
    const bool normal = kind == kNormal || kind == kNormalLike;
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name == "dtype") {
            dtype = attribute.getInt("i", 0);
            dtypeGiven = true;
        } else if (name == "seed") {
            // The attribute is a float: 2.7 gives seed 2, and 1e10 gives 2147483647.
            seed = saturatingInt32(attribute.getFloat("f", 0.0f));
            seedGiven = true;
        } else if (kind == kBernoulli) {
            // Bernoulli passes over attributes it does not use.
        } else if (name == "shape") {
            const std::vector<int64_t> dims = attribute.getInt64List("ints");
            // Checked before the Shape is built, so dimensions the check refuses do not reach it.
            checkModelDims(dims, "Attribute 'shape'");
            shape = Shape(dims);
        } else if (normal && name == "mean") {
            mean = attribute.getFloat("f", mean);
        } else if (normal && name == "scale") {
            scale = attribute.getFloat("f", scale);
        } else if (!normal && name == "high") {
            // Bernoulli was caught by an earlier branch, so !normal means uniform here. A "mean"
            // on a uniform node, or a "low" on a normal one, ends as an unknown attribute.
            high = attribute.getFloat("f", high);
        } else if (!normal && name == "low") {
            low = attribute.getFloat("f", low);
        } else {
            failUnknownAttribute(name);
        }
    });
    if (dtypeGiven && !random_draws::isDrawableDatatype(dtype)) {
        throw NodraLayerInitializeFailed(
            concatMessage("Unsupported dtype ", dtype, " (", util::datatypeName(dtype), ")."));
    }
    // Waits until all attributes have been read, as only then is it known that no seed was given.
    // The value is stored in the builder, so repeated build() calls on one builder give layers
    // with the same seed.
    if (!seedGiven) seed = static_cast<int32_t>(random_draws::deviceSeed());
}

std::shared_ptr<LayerBase> RandomLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // The last four arguments are all floats, in the order mean, scale, low, high. The fields are
    // declared with high before low, and the compiler would not notice a swap.
    auto layer = std::make_shared<RandomLayer>(kind, dtype, shape, seed, mean, scale, low, high);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
