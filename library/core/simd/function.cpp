// Kernel classes of the unary math family and their creation cascade (AVX2, SSE2,
// SVE, NEON, portable).
#include "core/simd/function.h"

#include "core/simd/function_kernels.h"

namespace nodra::core::simd {

Function::~Function() = default;

namespace {

// One final class per function and level, e.g. FunctionCosAVX2.
#define NODRA_FUNCTION_LEVEL_CLASS(Fn, Level, ns)                           \
    class Function##Fn##Level final : public Function {                     \
    public:                                                                 \
        void apply(float* out, const float* in, int32_t n) const override { \
            ns::functionLoop(FunctionKind::Fn)(out, in, n);                 \
        }                                                                   \
    };

#define NODRA_FUNCTION_CLASSES(Fn)             \
    NODRA_FUNCTION_LEVEL_CLASS(Fn, AVX2, avx2) \
    NODRA_FUNCTION_LEVEL_CLASS(Fn, SSE2, sse2) \
    NODRA_FUNCTION_LEVEL_CLASS(Fn, NOSIMD, nosimd)

NODRA_FUNCTION_CLASSES(Cos)
NODRA_FUNCTION_CLASSES(Exp)
NODRA_FUNCTION_CLASSES(Log)
NODRA_FUNCTION_CLASSES(Sin)
NODRA_FUNCTION_CLASSES(Sqrt)

#undef NODRA_FUNCTION_CLASSES
#undef NODRA_FUNCTION_LEVEL_CLASS

template <typename Avx2, typename Sse2, typename NoSimd>
std::shared_ptr<Function> createBest() {
    return createFirstAdmitted<std::shared_ptr<Function>>(
        {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD},
        [](IsaLevel level) -> std::shared_ptr<Function> {
            switch (level) {
                case IsaLevel::AVX2: return createFloatCore<Function, Avx2>(util::kDatatypeFloat32);
                case IsaLevel::SSE2: return createFloatCore<Function, Sse2>(util::kDatatypeFloat32);
                case IsaLevel::NOSIMD:
                    return createFloatCore<Function, NoSimd>(util::kDatatypeFloat32);
                default: return nullptr;
            }
        });
}

}  // namespace

#define NODRA_DEFINE_FUNCTION_CREATE(Fn)                                                   \
    std::shared_ptr<Function> Function##Fn::create(KernelContext context) {                \
        context.reset();                                                                   \
        return createBest<Function##Fn##AVX2, Function##Fn##SSE2, Function##Fn##NOSIMD>(); \
    }

NODRA_DEFINE_FUNCTION_CREATE(Cos)
NODRA_DEFINE_FUNCTION_CREATE(Exp)
NODRA_DEFINE_FUNCTION_CREATE(Log)
NODRA_DEFINE_FUNCTION_CREATE(Sin)
NODRA_DEFINE_FUNCTION_CREATE(Sqrt)

#undef NODRA_DEFINE_FUNCTION_CREATE

}  // namespace nodra::core::simd
