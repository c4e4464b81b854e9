// The CPU activation kernels: the family interface, the plain element-wise view and
// the template that joins an operation to its instruction-set kernels.
//
// A caller creates one kernel object through its operation's create (for example
// ActivationRelu::create in activation_piecewise.h), keeps it, and per computation
// calls prepare() on the computing thread, then apply() on pieces of the data from
// any number of threads (disjoint pieces), then finish(). Every operation has an
// AVX2 (with FMA), an SSE2 and a portable NOSIMD variant; the best admitted one is
// chosen once, at create.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

class Activation {
public:
    virtual ~Activation() = default;

    // Called once per computation on the computing thread before any apply; reads
    // what the kernel takes from blobs (the bounds of Clip, the slope of PRelu).
    virtual void prepare() = 0;
    // Called once per computation after every apply has returned.
    virtual void finish() = 0;
    // The element type code the kernel computes in (1, float32).
    virtual int32_t getDatatype() const = 0;

    // Whether the family has a kernel for the element type: true exactly for 1.
    static bool isSupported(KernelContext context, int32_t datatype);
    // The same question asked of the levels in cascade order.
    static bool isTypeSupportedByCores(KernelContext context, int32_t datatype);
};

// A function simple enough for another kernel to apply to values it holds in its
// own registers, with the bits that apply() gives on every level.
struct ActivationInlineForm {
    enum class Kind { Clamp, LeakyRelu, HardSwish };
    Kind kind = Kind::Clamp;
    // Clamp: min(max(x, lo), hi) with the packed maximum and minimum, each giving
    // its second operand when either is NaN.
    float lo = 0.0f;
    float hi = 0.0f;
    // LeakyRelu: x < 0 ? slope * x : x.
    float slope = 0.0f;
    // HardSwish: x * max(min(fma(x, 0.16666667, 0.5), 1), 0), the gate's scale and
    // offset one fused multiply-add (only the level whose apply() rounds it so
    // offers the form). A user that cannot give these bits refuses the form.
};

// The kernels whose result depends on each value alone.
class ActivationNormal : public Activation {
public:
    void prepare() override {}
    void finish() override {}

    // True, with the form, when the function is one of ActivationInlineForm's (with
    // the parameters as the last prepare() left them); false (the default) for
    // every other function.
    virtual bool inlineForm(ActivationInlineForm& form) const {
        (void)form;
        return false;
    }

    // Replaces each of the count values at data by the kernel's function of it. No
    // alignment is needed; a count of 0 (or less) touches nothing. Only reads the
    // kernel's fields, so one kernel may be applied from several threads at once on
    // disjoint data.
    virtual void apply(float* data, int32_t count) const = 0;
};

// Joins an operation class (which holds the parameters) to the kernel of one level:
// the level class implements applyKernel.
template <typename Operation, typename T, int32_t kDatatype>
class ActivationNormalImpl : public Operation {
public:
    int32_t getDatatype() const override { return kDatatype; }
    void apply(T* data, int32_t count) const override { applyKernel(data, count); }
    virtual void applyKernel(T* data, int32_t count) const = 0;
};

// The table of an operation class Op (rows AVX2, SSE2, NOSIMD, building
// Op##AVX2Float, Op##SSE2Float and Op##NOSIMDFloat for float32 and nothing for any
// other type) and the cascade over it.
#define NODRA_ACTIVATION_CREATORS(Op)                                                   \
    using Factory = std::shared_ptr<Op> (*)(int32_t datatype);                          \
    static const KernelTable<Factory>& kernelTable();                                   \
    static std::shared_ptr<Op> createBestCore(KernelContext context, int32_t datatype);

// The three level classes of a plain operation class Op.
#define NODRA_ACTIVATION_LEVEL_CLASS(Op, Level)                                         \
    class Op##Level##Float final : public ActivationNormalImpl<Op, float, 1> {          \
    public:                                                                            \
        void applyKernel(float* data, int32_t count) const override;                   \
    };
#define NODRA_ACTIVATION_LEVEL_CLASSES(Op)  \
    NODRA_ACTIVATION_LEVEL_CLASS(Op, AVX2)  \
    NODRA_ACTIVATION_LEVEL_CLASS(Op, SSE2)  \
    NODRA_ACTIVATION_LEVEL_CLASS(Op, NOSIMD)

}  // namespace nodra::core::simd
