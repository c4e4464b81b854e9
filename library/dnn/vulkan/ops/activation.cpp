// Activation generators, the activation shader wrapper and the activation operator.
#include "dnn/vulkan/ops/activation.h"

#include <atomic>
#include <cstdio>
#include <type_traits>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Turns activation argument objects into GLSL text and builds the Vulkan operator that runs one
// activation by itself. makeFilterGenerator picks a generator class from the argument's kind code;
// ActivationShaderWrapper has it emit declarations and code, and supplies the matching
// specialization constant and parameter buffers. createVulkanActivationHandle pastes both texts
// into the shader template, obtains a shader module and records the dispatch. Generators and
// wrapper keep a pointer to the caller's weak reference, so that reference has to outlive them.
// Binding numbers in the emitted text must agree with those used by bindMemories.
std::atomic<int32_t> familyOverride{-1};

constexpr bool kAlways = true;

// "%f": six decimals.
std::string fixed6(float v) {
    // 64 characters hold the longest finite float in this form: a sign, 39 digits, the point and
    // six decimals make 47. The point is there for whole numbers too (2 gives "2.000000"), so the
    // text is a floating literal in GLSL even without a constructor around it.
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}
// "%g": six significant digits.
std::string general6(float v) {
    // A whole number prints without a point (1 gives "1"), so callers wrap the result in a $FLOAT$
    // or $FLOAT4$ constructor instead of using it bare.
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

template <typename A>
std::shared_ptr<const A> lockArgs(const std::weak_ptr<ActivationArgs>* args) {
    // Null when the arguments have expired or are of another kind: LeakyReluArgs and EluArgs both
    // hold one float but are different template instances, so the cast tells them apart. Callers
    // test the result and fall back to a default or throw.
    return std::dynamic_pointer_cast<const A>(args->lock());
}

bool clampsTanH(int32_t family) {
    return isAmdGpu(family) || isMaliGpu(family) || isImaginationGpu(family) ||
           isSamsungGpu(family);
}

// "$FLOAT$(x)" thresholds: Softplus and Mish switch to the identity above them, and
// fp16 keeps exp() finite.
template <typename T>
std::string softplusThreshold() {
    // In half precision exp(11) is about 59874, under the largest finite value 65504, while
    // exp(12) would overflow. In float, log(exp(20) + 1) exceeds 20 by only about 2e-9, far less
    // than a float step at that size, so switching to the identity there loses nothing.
    return std::is_same<T, float>::value ? "20" : "11";
}
template <typename T>
std::string mishThreshold(int32_t family) {
    if (std::is_same<T, float>::value) return "20";
    // Half precision on these Intel generations switches much earlier. At 4 the exact Mish value
    // is about 3.997, so returning the input unchanged is off by less than 0.003.
    return (isIntelGpu(family) && gpuGenerationOf(family) >= 2) ? "4" : "11";
}

// The Abramowitz-Stegun polynomial lines from t to v = 1 - v * emx2, with `type` the
// declared type of the intermediates.
std::string erfPolynomial(const std::string& type) {
    // The text expects a non-negative `av` declared by the caller and leaves erf(av) in a new
    // local `v`; the caller restores the sign, erf being odd. For av = 0, t and the exponential
    // are 1 and the coefficients add up to 0.999999999, so v comes out as practically 0. The
    // activation's own variable must not be called t, emx2, v, av or sv, since these locals would
    // hide it.
    return "\t\t" + type + " t = $FLOAT$(1.0) / ($FLOAT$(1.0) + av * $FLOAT$(0.3275911));\n" +
           "\t\t" + type + " emx2 = exp(-(av * av)) * t;\n" + "\t\t" + type +
           " v = $FLOAT$(1.061405429) * t - $FLOAT$(1.453152027);\n" +
           "\t\tv = v * t + $FLOAT$(1.421413741);\n" + "\t\tv = v * t - $FLOAT$(0.284496736);\n" +
           "\t\tv = v * t + $FLOAT$(0.254829592);\n" + "\t\tv = $FLOAT$(1.0) - (v * emx2);\n";
}

// A one-line activation of shaders/common/activation_<kind>.glsl, its $VAR$ gaps
// filled with the variable's name.
std::string snippet(const char* text, const std::string& name) {
    std::string code = text;
    replaceAll(code, "$VAR$", name);
    return code;
}

template <typename T>
using Base = FilterGenerator<T>;

template <typename T>
class ReLU : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        return snippet(shaders::common_activation_relu, this->name);
    }
};

template <typename T>
class LeakyReLU : public Base<T> {
public:
    using Base<T>::Base;
    // The slope is a specialization constant, so its value is not part of the shader text. The
    // wrapper's constructor supplies it; without a supplied value the default 0.0 would make this
    // a plain ReLU. The id is part of the name, which getCode and getVec4Code must build from the
    // same counter.
    std::string getDeclarations(ActivationCodeContext* c) override {
        const std::string id = std::to_string(c->constantId);
        return "layout(constant_id=" + id + ") const $FLOAT$ neg_slope" + id + "= $FLOAT$(0.0);\n";
    }
    std::string getCode(ActivationCodeContext* c) override {
        const std::string& v = this->name;
        return "if (" + v + " < $FLOAT$(0.0)) { " + v + " *= neg_slope" +
               std::to_string(c->constantId) + "; }\n";
    }
    std::string getVec4Code(ActivationCodeContext* c) override {
        const std::string& v = this->name;
        // A vector cannot branch per component, so the negative and positive parts are computed
        // separately and added: with slope 0.1, -2 gives -0.2 + 0 and 3 gives 0 + 3.
        return v + " = min(" + v + ", $FLOAT$(0.0)) * neg_slope" + std::to_string(c->constantId) +
               "+ max(" + v + ", $FLOAT$(0.0));\n";
    }
    // Moves past the one constant declared here. It has to run after the declarations and the code
    // are generated, because both read the current id.
    void advanceCounters(ActivationCodeContext* c) override { c->constantId += 1; }
};

template <typename T>
class TanH : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        // The family is looked up when the text is generated, so an override set by then decides
        // which of the two snippets goes in.
        return snippet(clampsTanH(activationGpuFamily(this->context))
                           ? shaders::common_activation_tanh_clamped
                           : shaders::common_activation_tanh,
                       this->name);
    }
};

template <typename T>
class Sigmoid : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        return snippet(std::is_same<T, float>::value ? shaders::common_activation_sigmoid
                                                     : shaders::common_activation_sigmoid_half,
                       this->name);
    }
};

// Multiplies negative values by a slope read from a storage buffer. The slope may be smaller than
// the tensor: index() turns its shape into an offset expression in which axes of extent 1 have no
// term, so one slope serves that whole axis. The strides are literals in the text, so a generated
// shader fits only that slope shape.
template <typename T>
class PReLU : public Base<T> {
public:
    using Base<T>::Base;
    bool isPositionDependent() const override { return true; }
    std::string getDeclarations(ActivationCodeContext* c) override {
        return declarations(c, "$FLOAT$");
    }
    std::string getVec4Declarations(ActivationCodeContext* c) override {
        return declarations(c, "$FLOAT4$");
    }
    std::string getCode(ActivationCodeContext* c) override {
        const std::string& v = this->name;
        return "if (" + v + " < $FLOAT$(0.0)) { " + v + " *= slope" + std::to_string(c->binding) +
               ".data[" + index(false) + "]; }\n";
    }
    std::string getVec4Code(ActivationCodeContext* c) override {
        const std::string& v = this->name;
        // In the vec4 form the slope buffer is read as packed groups of four channels. With a
        // single channel only the first component carries the slope, and ".x" applies it to all
        // four components of the value.
        const DimXYZW shape = slopeShape();
        return v + " = min(" + v + ", $FLOAT$(0.0)) * slope" + std::to_string(c->binding) +
               ".data[" + index(true) + "]" + (shape.z == 1 ? ".x" : "") + " + max(" + v +
               ", $FLOAT$(0.0));\n";
    }
    void advanceCounters(ActivationCodeContext* c) override { c->binding += 1; }

private:
    // The binding number is part of both the block name and the instance name, so two slopes in
    // one shader do not collide. The scalar and vec4 forms differ only in the element type of the
    // array.
    static std::string declarations(ActivationCodeContext* c, const char* type) {
        const std::string b = std::to_string(c->binding);
        return "layout(std430, binding=" + b + ") readonly buffer Slope" + b + " {\n    " + type +
               " data[];\n} slope" + b + ";\n";
    }
    // Needs the slope memory alive while the text is generated, as its shape is written into the
    // index. An expired argument object and a missing slope memory end in the same error.
    DimXYZW slopeShape() const {
        const auto args = lockArgs<ParameterizedReluArgs>(this->args);
        const auto slope = args ? VulkanModule<T>::lockVulkanMemory(args->slope) : nullptr;
        if (!slope) throw NodraInternalLogicError("Vulkan. PRelu slope memory is missing.");
        return slope->getShape();
    }
    // Builds the offset as a sum of coordinate times stride. For a slope of x=4, y=3, z=2, w=1 in
    // the plain scalar case the result is "(oz*12+oy*4+ox)". Strides are computed in 64 bits, so
    // multiplying the extents does not overflow an int.
    std::string index(bool vec4) const {
        const DimXYZW s = slopeShape();
        const auto x = static_cast<uint64_t>(s.x), y = static_cast<uint64_t>(s.y),
                   z = static_cast<uint64_t>(s.z), w = static_cast<uint64_t>(s.w);
        std::vector<std::string> terms;
        const auto term = [&](const char* coordinate, uint64_t stride) {
            terms.push_back(std::string(coordinate) + "*" + std::to_string(stride));
        };
        // Position-aware code runs inside another operator's shader, where the outer axis is split
        // into batch oBN and channel oCH. What the slope's w stands for is therefore inferred by
        // comparing it with the batch and channel counts.
        if (this->withPosition) {
            const auto n = static_cast<uint64_t>(this->batch);
            const auto ch = static_cast<uint64_t>(this->channels);
            // A w of 1 is shared by every batch and channel and adds no term. The test comes
            // first, so a batch and channel count of 1 each never reaches the ambiguous case
            // below.
            if (w == 1) {
            } else if (w == n * ch) {
                // w covers batch and channel together. With n=2, ch=3 and w=6, a step in oBN skips
                // three slope volumes and a step in oCH skips one.
                term("oBN", z * y * x * ch);
                term("oCH", z * y * x);
            } else if (n == ch) {
                // With equal batch and channel counts, a w that is neither 1 nor their product
                // could mean either axis, so the fusion is refused rather than guessed.
                throw NodraUnsupportedDnnLayer("Convolution Layer",
                                               "Unsupported conv3d + activation_with_pos fusion.");
            } else if (w == ch) {
                term("oCH", z * y * x);
            } else {
                // What remains is taken as one slope volume per batch entry.
                term("oBN", z * y * x);
            }
            if (z != 1) term("oz", y * x);
            if (y != 1) term("oy", x);
            if (x != 1) terms.push_back("ox");
        } else if (this->oneDimensional) {
            // In the one-dimensional layout the coordinate names move up by one: ow walks the
            // slope's z, oz its y and oy its x. The slope's w adds no term.
            if (z > 1) term("ow", y * x);
            if (y > 1) term("oz", x);
            if (x > 1) terms.push_back("oy");
        } else {
            // Packed storage has a quarter as many z slices, rounded up, so the stride of w
            // shrinks with it: x=4, y=3, z=8 gives 2*3*4 = 24 in the vec4 form and 96 in the
            // scalar one. The strides of z and y are the same in both forms.
            if (w > 1) term("ow", (vec4 ? (z + 3) / 4 : z) * y * x);
            if (z > 1) term("oz", y * x);
            if (y > 1) term("oy", x);
            if (x > 1) terms.push_back("ox");
        }
        // A slope with 1 on the axes considered above is a single value, and the brackets after
        // `.data` still need an index.
        if (terms.empty()) return "(0)";
        std::string text = "(";
        for (size_t i = 0; i < terms.size(); ++i) text += (i ? "+" : "") + terms[i];
        return text + ")";
    }
};

template <typename T>
class Elu : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        return "if (" + v + " < $FLOAT$(0.0)) { " + v + " = $FLOAT$(" + alpha() + ") * (exp(" + v +
               ")-$FLOAT$(1.0)); }\n";
    }
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // The two parts are added without a branch. With alpha 1, -1 gives exp(-1) - 1 = -0.632
        // plus 0, and 2 gives exp(0) - 1 = 0 plus 2.
        return v + " = (exp(min(" + v + ", $FLOAT$(0.0)))-$FLOAT$(1.0))*$FLOAT$(" + alpha() +
               ") + max(" + v + ", $FLOAT$(0.0));\n";
    }

private:
    std::string alpha() const {
        // Written into the shader text, so another alpha means another shader. Missing arguments
        // fall back to 1.
        const auto args = lockArgs<EluArgs>(this->args);
        return fixed6(args ? args->alpha : 1.0f);
    }
};

template <typename T>
class Clip : public Base<T> {
public:
    using Base<T>::Base;
    // Both bounds live in buffers, the minimum at the current binding and the maximum at the next.
    // Both block names carry the first number, which stays unique because advanceCounters moves by
    // two.
    std::string getDeclarations(ActivationCodeContext* c) override {
        const std::string b = std::to_string(c->binding);
        const std::string b1 = std::to_string(c->binding + 1);
        return "layout(std430, binding=" + b + ") readonly buffer MinValue" + b +
               " {\n\t$FLOAT$ data[];\n} min_value" + b + ";\n" + "layout(std430, binding=" + b1 +
               ") readonly buffer MaxValue" + b + " {\n\t$FLOAT$ data[];\n} max_value" + b + ";\n";
    }
    std::string getCode(ActivationCodeContext* c) override {
        const std::string b = std::to_string(c->binding);
        const std::string& v = this->name;
        // The bounds are read from element 0 when the shader runs, so new values in the same
        // buffers need no new shader. The braces keep `lower` and `upper` local, so the snippet
        // can appear more than once in a function.
        return "{\n\t\tconst $FLOAT$ lower = min_value" + b +
               ".data[0];\n\t\tconst $FLOAT$ upper = max_value" + b + ".data[0];\n\t\t" + v +
               " = clamp(" + v + ", lower, upper);\n\t}\n";
    }
    void advanceCounters(ActivationCodeContext* c) override { c->binding += 2; }
};

template <typename T>
class Erf : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // The sign is saved before abs() and put back at the end, because the polynomial covers
        // only non-negative input.
        return "{\n\t\tbool sv = " + v + " < $FLOAT$(0.0);\n\t\t$FLOAT$ av = abs(" + v + ");\n" +
               erfPolynomial("$FLOAT$") + "\t\t" + v + " = sv ? -v : v;\n\t}\n";
    }
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // The vec4 form has a sign per component; mix() with a bvec4 picks -v where the flag is
        // set and v elsewhere, without blending.
        return "{\n\t\tbvec4 sv = lessThan(" + v +
               ", $FLOAT4$($FLOAT$(0.0)));\n\t\t$FLOAT4$ av = abs(" + v + ");\n" +
               erfPolynomial("$FLOAT4$") + "\t\t" + v + " = mix(v, -v, sv);\n\t}\n";
    }
};

template <typename T>
class Softplus : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        return v + " = (" + v + " < $FLOAT$(" + softplusThreshold<T>() + ")) ? log(exp(" + v +
               ")+$FLOAT$(1.0)) : " + v + ";\n";
    }
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // Both candidates are computed for all four components, and the bvec4 form of mix()
        // selects one per component. In half precision a component of 30 overflows exp(), but the
        // comparison is false there, so the plain value is taken and the infinity is not used.
        return v + " = mix(" + v + ", log(exp(" + v + ")+$FLOAT$(1.0)), lessThan(" + v +
               ", $FLOAT4$($FLOAT$(" + softplusThreshold<T>() + "))));\n";
    }
};

template <typename T>
class SeLU : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        return constants() + "\t\t" + v + " = (" + v + " < $FLOAT$(0.0)) ? (exp(" + v +
               ")-$FLOAT$(1.0))*alpha : " + v + "*gamma;\n\t}\n";
    }
    // Per component: the negative part through min() (exp(min(v, 0)) - 1 is 0 for
    // v >= 0) and the positive part through max().
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        return constants() + "\t\t" + v + " = (exp(min(" + v +
               ", $FLOAT$(0.0)))-$FLOAT$(1.0))*alpha + max(" + v + ", $FLOAT$(0.0))*gamma;\n\t}\n";
    }

private:
    // Opens the block that getCode and getVec4Code close. The shader's `alpha` is already the
    // product of both parameters, which saves a multiplication in the negative part: alpha 2 and
    // gamma 3 give constants 6 and 3, and an input of -1 becomes (0.368 - 1) * 6, about -3.79.
    // Missing arguments make both constants 0.
    std::string constants() const {
        const auto args = lockArgs<SeluArgs>(this->args);
        const float alpha = args ? args->first : 0.0f;
        const float gamma = args ? args->second : 0.0f;
        const float product = alpha * gamma;
        return "{\n\t\tconst $FLOAT$ alpha = $FLOAT$(" + general6(product) +
               ");\n\t\tconst $FLOAT$ gamma = $FLOAT$(" + general6(gamma) + ");\n";
    }
};

template <typename T>
class HardSigmoid : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const auto args = lockArgs<HardSigmoidArgs>(this->args);
        const std::string& v = this->name;
        // With alpha 0.2 and beta 0.5, an input of 1 gives 0.7, and 3 gives 1.1, which is clamped
        // to 1.
        return "{\n\t\tconst $FLOAT$ alpha = $FLOAT$(" + general6(args ? args->first : 0.0f) +
               ");\n\t\tconst $FLOAT$ beta = $FLOAT$(" + general6(args ? args->second : 0.0f) +
               ");\n\t\t" + v + " = clamp((" + v +
               " * alpha + beta), $FLOAT$(0.0), $FLOAT$(1.0));\n\t}\n";
    }
};

template <typename T>
class Softsign : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        return snippet(shaders::common_activation_softsign, this->name);
    }
};

template <typename T>
class CeLU : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const auto args = lockArgs<CeluArgs>(this->args);
        const float alpha = args ? args->alpha : 1.0f;
        const std::string& v = this->name;
        // For alpha 1 the division and the multiplication cancel out, so a shorter expression
        // without them is emitted.
        if (alpha == 1.0f)
            return v + " = max(" + v + ", $FLOAT$(0.0)) + min(exp(" + v +
                   ")-$FLOAT$(1.0), $FLOAT$(0.0));\n";
        const std::string a = fixed6(alpha);
        // For positive input the exponential part is above 0 and min() removes it; for negative
        // input max() is 0. With alpha 2, -2 gives (exp(-1) - 1) * 2, about -1.26.
        return v + " = max(" + v + ", $FLOAT$(0.0)) + min((exp(" + v + "/$FLOAT$(" + a +
               "))-$FLOAT$(1.0))*$FLOAT$(" + a + "), $FLOAT$(0.0));\n";
    }
};

template <typename T>
class HardSwish : public Base<T> {
public:
    using Base<T>::Base;
    // 1/6 to float precision: six digits put the result 5e-5 off near x = -3.
    std::string getCode(ActivationCodeContext*) override {
        return snippet(shaders::common_activation_hard_swish, this->name);
    }
};

template <typename T>
class ThresholdedReLU : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        return v + " = (" + v + " > " + fixed6(alpha()) + ") ? " + v + " : $FLOAT$(0.0);\n";
    }
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // The comparison is strict, so a component equal to alpha becomes 0, as in the scalar
        // form. The bvec4 selector takes the input where the flag is true.
        return v + " = mix($FLOAT4$($FLOAT$(0.0)), " + v + ", greaterThan(" + v + ", $FLOAT4$(" +
               general6(alpha()) + ")));\n";
    }

private:
    float alpha() const {
        const auto args = lockArgs<ThresholdedReluArgs>(this->args);
        return args ? args->alpha : 1.0f;
    }
};

template <typename T>
class Gelu : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // Computes x * (1 + erf(x / sqrt(2))) / 2. The sign is taken from the input itself and the
        // scaling goes into `av`. For x = 1, erf(0.7071) is about 0.6827, and 1.6827 * 0.5 gives
        // 0.8413.
        return "{\n\t\tconst $FLOAT$ dbr2 = $FLOAT$(0.7071067811865475); // 1/sqrt(2)\n\t\tbool sv "
               "= " +
               v + " < $FLOAT$(0.0);\n\t\t$FLOAT$ av = abs(" + v + " * dbr2);\n" +
               erfPolynomial("$FLOAT$") + "\t\tv = sv ? -v : v;\n\t\t" + v +
               " = (v + $FLOAT$(1.0)) * " + v + " * $FLOAT$(0.5);\n\t}\n";
    }
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        return "{\n\t\tconst $FLOAT4$ dbr2 = $FLOAT4$($FLOAT$(0.7071067811865475)); // "
               "1/sqrt(2)\n\t\tbvec4 sv = lessThan(" +
               v + ", $FLOAT4$($FLOAT$(0.0)));\n\t\t$FLOAT4$ av = abs(" + v + " * dbr2);\n" +
               erfPolynomial("$FLOAT4$") + "\t\tv = mix(v, -v, sv);\n\t\t" + v +
               " = (v + $FLOAT4$($FLOAT$(1.0))) * " + v + " * $FLOAT4$($FLOAT$(0.5));\n\t}\n";
    }
};

template <typename T>
class Swish : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        return snippet(shaders::common_activation_swish, this->name);
    }
};

template <typename T>
class Mish : public Base<T> {
public:
    using Base<T>::Base;
    std::string getCode(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // The threshold depends on element type and GPU family, so the same activation can produce
        // different text on different devices.
        return v + " = (" + v + " < $FLOAT$(" +
               mishThreshold<T>(activationGpuFamily(this->context)) + ")) ? " + v +
               "*tanh(log(exp(" + v + ")+$FLOAT$(1.0))) : " + v + ";\n";
    }
    std::string getVec4Code(ActivationCodeContext*) override {
        const std::string& v = this->name;
        // As with Softplus, the bvec4 selector discards the computed branch in components at or
        // above the threshold, where exp() may have overflowed.
        return v + " = mix(" + v + ", " + v + "*tanh(log(exp(" + v + ")+$FLOAT$(1.0))), lessThan(" +
               v + ", $FLOAT4$($FLOAT$(" + mishThreshold<T>(activationGpuFamily(this->context)) +
               "))));\n";
    }
};

}  // namespace

// An override of zero or more wins over the device, and a null context without an override gives
// -1. Only the shader text choices of TanH and Mish in this unit ask here; the dispatch size of
// the operator uses the context's own family.
int32_t activationGpuFamily(const VulkanContext* context) {
    const int32_t forced = familyOverride.load();
    if (forced >= 0) return forced;
    return context != nullptr ? context->gpuFamily : -1;
}

// A negative value removes the override. Text generated earlier does not change; only later
// generator calls see the new family. The atomic makes setting and reading from different threads
// well defined.
void setActivationGpuFamilyOverride(int32_t family) { familyOverride.store(family); }

namespace {

// The generators are owned through their base: one shared-pointer instantiation per
// element type instead of a control block per generator class (18 of them, twice).
template <typename T>
std::shared_ptr<FilterGenerator<T>> ownGenerator(FilterGenerator<T>* generator) {
    // The pointer is already of the base type, so the object is deleted through the base; that
    // requires a virtual destructor there.
    return std::shared_ptr<FilterGenerator<T>>(generator);
}

}  // namespace

template <typename T>
std::shared_ptr<FilterGenerator<T>> makeFilterGenerator(VulkanContext* context,
                                                        const std::weak_ptr<ActivationArgs>& args) {
    const auto held = args.lock();
    // Code 0 stands for expired arguments and, like an unknown code, ends in the null result. The
    // cases must match the numbers returned by getActivationType(); a new activation needs a case
    // here, and one in ActivationShaderWrapper's constructor if it brings constants or buffers.
    const int kind = held ? held->getActivationType() : 0;
    // The generator receives the address of the caller's reference, not a copy, so passing a
    // temporary would leave it dangling once the call expression ends.
    const auto* at = &args;
    switch (kind) {
        case 1:
            return ownGenerator<T>(new ReLU<T>(context, at));
        case 2:
            return ownGenerator<T>(new LeakyReLU<T>(context, at));
        case 3:
            return ownGenerator<T>(new TanH<T>(context, at));
        case 4:
            return ownGenerator<T>(new Sigmoid<T>(context, at));
        case 5:
            return ownGenerator<T>(new PReLU<T>(context, at));
        case 6:
            return ownGenerator<T>(new Elu<T>(context, at));
        case 7:
            return ownGenerator<T>(new Clip<T>(context, at));
        case 8:
            return ownGenerator<T>(new Erf<T>(context, at));
        case 9:
            return ownGenerator<T>(new Softplus<T>(context, at));
        case 10:
            return ownGenerator<T>(new SeLU<T>(context, at));
        case 11:
            return ownGenerator<T>(new HardSigmoid<T>(context, at));
        case 12:
            return ownGenerator<T>(new Softsign<T>(context, at));
        case 13:
            return ownGenerator<T>(new CeLU<T>(context, at));
        case 14:
            return ownGenerator<T>(new HardSwish<T>(context, at));
        case 15:
            return ownGenerator<T>(new ThresholdedReLU<T>(context, at));
        case 16:
            return ownGenerator<T>(new Gelu<T>(context, at));
        case 17:
            return ownGenerator<T>(new Swish<T>(context, at));
        case 18:
            return ownGenerator<T>(new Mish<T>(context, at));
        default:
            return nullptr;
    }
}

// Prepares what the activation needs besides its text: the specialization constant of LeakyReLU,
// or the number of parameter buffers that the operator must add to its bindings. Expired arguments
// add neither. The address of `args_` is stored, so the caller's reference must live as long as
// the wrapper.
template <typename T>
ActivationShaderWrapper<T>::ActivationShaderWrapper(VulkanContext* context_,
                                                    const std::weak_ptr<ActivationArgs>& args_,
                                                    int32_t firstBinding_)
    : context(context_), args(&args_), firstBinding(firstBinding_) {
    const auto held = args_.lock();
    if (!held) return;
    switch (held->getActivationType()) {
        case 2: {
            const float alpha = std::static_pointer_cast<const LeakyReluArgs>(held)->alpha;
            // getLayoutCode starts its record at constant id 0, and this first entry has to carry
            // the same id. Its size follows the element type, 4 bytes for float and 2 for half.
            const uint32_t id = constants.addEntry(sizeof(T));
            if (std::is_same<T, float>::value) {
                constants.setValue(id, &alpha, sizeof alpha);
            } else {
                // The shader declares the constant in its own element type, so the half-precision
                // build needs the converted 16-bit pattern; the bytes of the float would be read
                // as a different number.
                uint16_t half = 0;
                util::convertFloatToHalf(&half, &alpha, 1);
                constants.setValue(id, &half, sizeof half);
            }
            break;
        }
        case 5:
            positionDependent = true;
            memoryCount = 1;
            break;
        case 7:
            memoryCount = 2;
            break;
        default:
            break;
    }
}

// Returns declarations first and code second, or two empty strings when the arguments have expired
// or have no generator. setVec4 and the position settings must be made before this call, as they
// shape the text.
template <typename T>
std::pair<std::string, std::string> ActivationShaderWrapper<T>::getLayoutCode() {
    if (args->expired()) return {};
    ActivationCodeContext record{firstBinding, 0};
    const auto generator = makeFilterGenerator<T>(context, *args);
    if (!generator) return {};
    // Only a position-dependent generator is told about the layout. Position mode takes precedence
    // over the one-dimensional one; with neither, the index uses ow, oz, oy and ox.
    if (generator->isPositionDependent() && withPosition) {
        generator->setWithPosition(batch, channels);
    } else if (generator->isPositionDependent() && oneDimensional) {
        generator->setOneDimensional();
    }
    std::string declarations =
        vec4 ? generator->getVec4Declarations(&record) : generator->getDeclarations(&record);
    std::string code = vec4 ? generator->getVec4Code(&record) : generator->getCode(&record);
    // Comes after both texts, so that the names in the declarations and in the code are built from
    // the same numbers.
    generator->advanceCounters(&record);
    return {std::move(declarations), std::move(code)};
}

// Fills the descriptor entries of the parameter buffers from firstBinding on, matching the numbers
// in the generated declarations. The caller must have sized both vectors for firstBinding +
// memoryCount entries. Activations without buffers, and expired arguments, add nothing.
template <typename T>
void ActivationShaderWrapper<T>::bindMemories(VkCommandBuffer commands,
                                              std::vector<VkDescriptorBufferInfo>& infos,
                                              std::vector<VkWriteDescriptorSet>& writes,
                                              VkDescriptorSet set) {
    const auto held = args->lock();
    if (!held) return;
    const auto bind = [&](const DnnMemoryRef& ref, uint32_t binding, bool pack4) {
        const auto memory = VulkanModule<T>::lockVulkanMemory(ref);
        if (!memory) throw NodraInternalLogicError("Vulkan. Activation memory is missing.");
        const VkBuffer buffer =
            pack4 ? memory->pack4BufferForRead(commands, VK_ACCESS_SHADER_READ_BIT,
                                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false)
                  : memory->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT,
                                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
        // The length bound is that of the chosen representation: the packed count can exceed the
        // plain one, because z is rounded up to groups of four.
        const uint64_t elements =
            pack4 ? memory->pack4ElementCount() : static_cast<uint64_t>(memory->elementCount());
        setStorageBufferWrite(infos, writes, binding, set, buffer, elements * sizeof(T), 0,
                              VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    };
    const auto first = static_cast<uint32_t>(firstBinding);
    if (const auto prelu = std::dynamic_pointer_cast<const ParameterizedReluArgs>(held)) {
        // The slope follows the wrapper's form, since its buffer is declared as $FLOAT4$ in vec4
        // code.
        bind(prelu->slope, first, vec4);
    } else if (const auto clip = std::dynamic_pointer_cast<const ClipArgs>(held)) {
        // The bounds are bound unpacked in the vec4 form too, because the shader declares them as
        // plain $FLOAT$ arrays.
        bind(clip->min, first, false);
        bind(clip->max, first + 1, false);
    }
}

// Lists the parameter memories in binding order: the slope, or minimum before maximum. Expired
// arguments give an empty list, as the casts of a null pointer stay null.
std::vector<DnnMemoryRef> getActivationMemories(const std::weak_ptr<ActivationArgs>& args) {
    const auto held = args.lock();
    if (const auto prelu = std::dynamic_pointer_cast<const ParameterizedReluArgs>(held))
        return {prelu->slope};
    if (const auto clip = std::dynamic_pointer_cast<const ClipArgs>(held))
        return {clip->min, clip->max};
    return {};
}

namespace {

// The activation operator's shader: `FLOAT_T` is "$FLOAT$" in the scalar form and
// "$FLOAT4$" in the vec4 form.
std::string activationTemplate(bool vec4) {
    std::string text = shaders::activation;
    replaceAll(text, "FLOAT_T", vec4 ? "$FLOAT4$" : "$FLOAT$");
    return text;
}

}  // namespace

template <typename T>
bool isVulkanActivationSupported(const VulkanModule<T>& module, const DnnShapeDescriptor* output,
                                 DnnActivationArgsRef args) {
    // An absent operand is refused here as well, since its descriptor has a count of 0.
    if (output == nullptr || output->dims.count <= 0) return false;
    // Clip reads both bounds from buffers: without one the CPU layer runs it.
    const auto held = std::static_pointer_cast<ActivationArgs>(args.lock());
    if (const auto clip = std::dynamic_pointer_cast<const ClipArgs>(held)) {
        if (clip->min.expired() || clip->max.expired()) return false;
    }
    return !module.exceedsStorageBufferRange({static_cast<uint32_t>(output->dims.count)});
}

template <typename T>
DnnHandleRef createVulkanActivationHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                          DnnMemoryRef input, DnnActivationArgsRef argsRef) {
    VulkanContext& context = module.context();
    // The opaque interface has no virtual functions, so the first step down must be a static cast;
    // dynamic casts work from ActivationArgs on. This named local also provides the address that
    // the wrapper keeps, while `held` below keeps the object itself alive to the end of the
    // function.
    const std::weak_ptr<ActivationArgs> args =
        std::static_pointer_cast<ActivationArgs>(argsRef.lock());
    const auto held = args.lock();
    if (!held) throw NodraInternalLogicError("Vulkan. Activation arguments are missing.");
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto src = VulkanModule<T>::lockVulkanMemory(input);
    // A null `src` means running in place on the output. The form follows the operand that is
    // read, so data whose packed copy is valid is processed in vec4 form.
    const bool vec4 = src ? src->pack4.valid : dst->pack4.valid;
    const DimXYZW& shape = dst->getShape();
    // Counts shader elements, each a vec4 in the packed form. A shape of x=4, y=3, z=5, w=2 has zq
    // = 2 and n = 48 when packed, against 120 in the scalar form.
    const auto zq = static_cast<uint32_t>(vec4 ? (shape.z + 3) / 4 : shape.z);
    const uint32_t n = static_cast<uint32_t>(shape.x) * static_cast<uint32_t>(shape.y) * zq *
                       static_cast<uint32_t>(shape.w);
    if (n == 0) throw NodraInternalLogicError("Vulkan. Activation of an empty tensor.");
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const DispatchSize size =
        dispatchSizeFor(n, limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupCount[0],
                        isMaliGpu(context.gpuFamily));

    std::string text = activationTemplate(vec4);
    replaceAll(text, "$N$", std::to_string(n));
    replaceAll(text, "$GLOBAL_SIZE$", std::to_string(size.globalSize));
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
    replaceAll(text, "$IS_INPLACE$", src ? "0" : "1");
    // Binding 0 is the output and binding 1 the input if there is a separate one; activation
    // parameters follow, so they start at 1 in place and at 2 otherwise.
    const int32_t firstBinding = src ? 2 : 1;
    ActivationShaderWrapper<T> wrapper(&context, args, firstBinding);
    if (vec4) wrapper.setVec4();
    replaceAll(text, "$ACTIVATION_WITH_POS$", wrapper.withPositionDefine());
    replaceAll(text, "$DST_X$", std::to_string(shape.x));
    replaceAll(text, "$DST_Y$", std::to_string(shape.y));
    replaceAll(text, "$DST_Z$", std::to_string(zq));
    replaceAll(text, "$DST_W$", std::to_string(shape.w));
    const auto layoutCode = wrapper.getLayoutCode();
    // The activation texts go in last, so nothing inside them is taken for a
    // placeholder replaced before.
    const size_t layoutsAt = text.find("$ACTIVATION_LAYOUTS$");
    text.replace(layoutsAt, 20, layoutCode.first);
    const size_t codeAt = text.find("$ACTIVATION$", layoutsAt + layoutCode.first.size());
    text.replace(codeAt, 12, layoutCode.second);
    const VkShaderModule shader = getShaderModule<T>("Activation", context, text);

    const auto bindings = static_cast<uint32_t>(firstBinding + wrapper.memoryCount);
    VkSpecializationInfo specialization{};
    const auto handle = beginDispatchHandle<T>(
        context, shader, bindings, wrapper.specializationInfo(&specialization), module.memoryMode);

    // Vulkan's descriptor writes refer to buffer infos by pointer, so both vectors get their final
    // size before the first entry is filled and must not grow before endDispatchHandle.
    std::vector<VkDescriptorBufferInfo> infos(bindings);
    std::vector<VkWriteDescriptorSet> writes(bindings);
    const uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    const uint32_t write = VK_ACCESS_SHADER_WRITE_BIT;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const auto storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (vec4) {
        // In place, the output is also the input: its current contents are requested for reading
        // first, and the write access below then includes reading.
        if (!src) dst->pack4BufferForRead(handle->commandBuffer, read, stage, false);
        const VkBuffer out = dst->pack4BufferForWrite(write | (src ? 0 : read), stage);
        setStorageBufferWrite(infos, writes, 0, handle->descriptorSet, out,
                              uint64_t{dst->pack4ElementCount()} * sizeof(T), 0, storage);
        if (src) {
            const VkBuffer in = src->pack4BufferForRead(handle->commandBuffer, read, stage, false);
            setStorageBufferWrite(infos, writes, 1, handle->descriptorSet, in,
                                  uint64_t{src->pack4ElementCount()} * sizeof(T), 0, storage);
        }
    } else {
        if (!src) dst->bufferForRead(handle->commandBuffer, read, stage, false);
        const VkBuffer out = dst->bufferForWrite(write | (src ? 0 : read), stage);
        setStorageBufferWrite(infos, writes, 0, handle->descriptorSet, out,
                              static_cast<uint64_t>(dst->elementCount()) * sizeof(T), 0, storage);
        if (src) {
            const VkBuffer in = src->bufferForRead(handle->commandBuffer, read, stage, false);
            setStorageBufferWrite(infos, writes, 1, handle->descriptorSet, in,
                                  static_cast<uint64_t>(src->elementCount()) * sizeof(T), 0,
                                  storage);
        }
    }
    // Fills the slots after the operands and may use the handle's command buffer, so it belongs
    // between beginDispatchHandle and endDispatchHandle.
    wrapper.bindMemories(handle->commandBuffer, infos, writes, handle->descriptorSet);
    endDispatchHandle(context, *handle, writes, size.groupCount);

    // The order is output, input, then parameters as bound; the input entry is kept in place when
    // running in place, so parameters start at index 2 of this list in both cases.
    std::vector<DnnMemoryRef> memories = {output, input};
    for (DnnMemoryRef& parameter : getActivationMemories(args))
        memories.push_back(std::move(parameter));
    handle->bindMemories(
        memories, std::make_shared<ActivationHandleUpdatMemoryContext>(held->getActivationType()));
    handle->captureOutputState(dst);
    // The module takes over the handle, and the caller gets only a weak reference, to be given
    // back through destroyHandle.
    return module.adoptHandle(handle);
}

// The templates are defined in this unit, so other units can link only against the instances
// listed here: float, and unsigned short as the storage type of half precision. Another element
// type would need its own lines.
template class ActivationShaderWrapper<float>;
template class ActivationShaderWrapper<unsigned short>;
template std::shared_ptr<FilterGenerator<float>> makeFilterGenerator<float>(
    VulkanContext*, const std::weak_ptr<ActivationArgs>&);
template std::shared_ptr<FilterGenerator<unsigned short>> makeFilterGenerator<unsigned short>(
    VulkanContext*, const std::weak_ptr<ActivationArgs>&);
template bool isVulkanActivationSupported<float>(const VulkanModule<float>&,
                                                 const DnnShapeDescriptor*, DnnActivationArgsRef);
template bool isVulkanActivationSupported<unsigned short>(const VulkanModule<unsigned short>&,
                                                          const DnnShapeDescriptor*,
                                                          DnnActivationArgsRef);
template DnnHandleRef createVulkanActivationHandle<float>(VulkanModule<float>&, DnnMemoryRef,
                                                          DnnMemoryRef, DnnActivationArgsRef);
template DnnHandleRef createVulkanActivationHandle<unsigned short>(VulkanModule<unsigned short>&,
                                                                   DnnMemoryRef, DnnMemoryRef,
                                                                   DnnActivationArgsRef);

}  // namespace nodra::dnn::vulkan
