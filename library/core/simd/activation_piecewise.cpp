/*
 * Creates the piecewise activations and supplies the parameters their level kernels work with.
 * Each create takes the kernel object from createBestCore, stores the caller's parameters in its
 * fields and returns it; a null result is passed on as null. Clip stores two tensor sources
 * instead of numbers, so its prepare() has to run before its kernel or its inline form is used.
 * The inlineForm methods describe an activation as a kind plus a few numbers, which lets a caller
 * compute it without calling the kernel.
 */
#include "core/simd/activation_piecewise.h"

#include <limits>
#include <utility>

#include "core/simd/activation_create.h"
#include "core/simd/activation_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

// In the second group of macros the field names follow the parameter order of the kernel function,
// such as bias, lambd for applyShrink(data, count, bias, lambd). All of them are floats, so a
// swapped pair would still compile.
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationRelu)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationLeakyRelu)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationThresholdedRelu)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationClip)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationHardSigmoid)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationHardSwish)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationShrink)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationSoftsign)

NODRA_DEFINE_ACTIVATION_KERNELS(ActivationRelu, applyRelu)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationLeakyRelu, applyLeakyRelu, alpha)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationThresholdedRelu, applyThresholdedRelu, alpha)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationClip, applyClip, minValue, maxValue)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationHardSigmoid, applyHardSigmoid, alpha, beta)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationHardSwish, applyHardSwish)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationShrink, applyShrink, bias, lambd)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationSoftsign, applySoftsign)

std::shared_ptr<Activation> ActivationRelu::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

bool ActivationRelu::inlineForm(ActivationInlineForm& form) const {
    // Clears what an earlier use of the same form may have left in fields this kind does not set.
    form = {};
    form.kind = ActivationInlineForm::Kind::Clamp;
    form.lo = 0.0f;
    // An infinite upper bound makes the minimum a no-op, so only the lower bound acts: -3 gives 0
    // and 5 stays 5.
    form.hi = std::numeric_limits<float>::infinity();
    return true;
}

bool ActivationLeakyRelu::inlineForm(ActivationInlineForm& form) const {
    // Written as a negated test so that a NaN alpha is refused too; the upper limit refuses +inf.
    // 0.01 passes, while 0 and -0.5 return false and leave the form untouched.
    if (!(alpha > 0.0f && alpha <= std::numeric_limits<float>::max())) return false;
    form = {};
    form.kind = ActivationInlineForm::Kind::LeakyRelu;
    form.slope = alpha;
    return true;
}

std::shared_ptr<Activation> ActivationLeakyRelu::create(KernelContext context, int32_t datatype,
                                                        float alpha) {
    // The pointer keeps the concrete type until the return, because alpha is not a member of the
    // Activation that the caller gets.
    std::shared_ptr<ActivationLeakyRelu> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->alpha = alpha;
    }
    return kernel;
}

std::shared_ptr<Activation> ActivationThresholdedRelu::create(KernelContext context,
                                                              int32_t datatype, float alpha) {
    std::shared_ptr<ActivationThresholdedRelu> kernel =
        createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->alpha = alpha;
    }
    return kernel;
}

std::shared_ptr<Activation> ActivationClip::create(KernelContext context, int32_t datatype,
                                                   TensorSource minSource,
                                                   TensorSource maxSource) {
    std::shared_ptr<ActivationClip> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        // Only the sources are kept here; neither is called before prepare(). Until then both
        // bounds are 0 and the clamp would turn every input into 0.
        kernel->minSource = std::move(minSource);
        kernel->maxSource = std::move(maxSource);
    }
    return kernel;
}

namespace {

// The first element of the source's data as float32.
float readFirstFloat(const TensorSource& source, const char* which) {
    // An empty source and a source that returns null end in the same error. The local pointer
    // holds the tensor while its shape and first value are read.
    const std::shared_ptr<ConstTensor> tensor = source ? source() : nullptr;
    if (!tensor) {
        throw util::exceptions::NodraInternalLogicError(
            util::concatMessage("Clip: the blob of the ", which, " bound no longer exists."));
    }
    // A bound of no element holds no value to read (ONNX asks for a scalar).
    if (tensor->getShape().elementCount() == 0 || !tensor->getData()) {
        throw util::exceptions::NodraInternalLogicError(
            util::concatMessage("Clip: the ", which, " bound holds no value."));
    }
    // Further elements of a larger bound are ignored.
    return tensor->getDataAs<float>()[0];
}

}  // namespace

// Calls both sources again on every run, so a bound that changes between runs takes effect here.
// The kernel and inlineForm see only the two floats copied by this method.
void ActivationClip::prepare() {
    minValue = readFirstFloat(minSource, "lower");
    maxValue = readFirstFloat(maxSource, "upper");
}

bool ActivationClip::inlineForm(ActivationInlineForm& form) const {
    form = {};
    form.kind = ActivationInlineForm::Kind::Clamp;
    // The form receives copies of the bounds, so it has to be filled after prepare(), and filled
    // again once a later prepare() has changed them.
    form.lo = minValue;
    form.hi = maxValue;
    return true;
}

std::shared_ptr<Activation> ActivationHardSigmoid::create(KernelContext context,
                                                          int32_t datatype, float alpha,
                                                          float beta) {
    std::shared_ptr<ActivationHardSigmoid> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->alpha = alpha;
        kernel->beta = beta;
    }
    return kernel;
}

bool ActivationHardSwishAVX2Float::inlineForm(ActivationInlineForm& form) const {
    form = {};
    // The kind says everything: the factor and offset of the gate are constants, so no other field
    // is set.
    form.kind = ActivationInlineForm::Kind::HardSwish;
    return true;
}

std::shared_ptr<Activation> ActivationHardSwish::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationShrink::create(KernelContext context, int32_t datatype,
                                                     float bias, float lambd) {
    // lambd is the threshold and bias the shift towards zero. With bias 1 and lambd 0.5, 3 gives
    // 2, 0.2 gives 0 and -3 gives -2.
    std::shared_ptr<ActivationShrink> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->bias = bias;
        kernel->lambd = lambd;
    }
    return kernel;
}

std::shared_ptr<Activation> ActivationSoftsign::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

}  // namespace nodra::core::simd
