// Kernel classes of the unary math family and their table (AVX2, SSE2, portable).
#include "core/simd/function.h"

#include <memory>

#include "core/simd/function_kernels.h"

namespace nodra::core::simd {

// The destructor is defined once here, out of line, so kernels can be destroyed through a pointer
// to the base class.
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

// One use gives three classes. The last argument is the namespace whose functionLoop the class
// calls, so Level and namespace must name the same instruction set. The inner macro ends in its
// own semicolon, which is why the uses below have none.
#define NODRA_FUNCTION_CLASSES(Fn)             \
    NODRA_FUNCTION_LEVEL_CLASS(Fn, AVX2, function_avx2) \
    NODRA_FUNCTION_LEVEL_CLASS(Fn, SSE2, function_sse2) \
    NODRA_FUNCTION_LEVEL_CLASS(Fn, NOSIMD, function_nosimd)

NODRA_FUNCTION_CLASSES(Cos)
NODRA_FUNCTION_CLASSES(Exp)
NODRA_FUNCTION_CLASSES(Log)
NODRA_FUNCTION_CLASSES(Sin)
NODRA_FUNCTION_CLASSES(Sqrt)

#undef NODRA_FUNCTION_CLASSES
#undef NODRA_FUNCTION_LEVEL_CLASS

// One level's factory: the level class of the function.
template <typename Cos, typename Exp, typename Log, typename Sin, typename Sqrt>
std::shared_ptr<Function> createLevel(FunctionKind kind) {
    // There is no default case: a value outside the five enumerators, possible only through a
    // cast, falls through to the empty pointer below.
    switch (kind) {
        case FunctionKind::Cos: return std::make_shared<Cos>();
        case FunctionKind::Exp: return std::make_shared<Exp>();
        case FunctionKind::Log: return std::make_shared<Log>();
        case FunctionKind::Sin: return std::make_shared<Sin>();
        case FunctionKind::Sqrt: return std::make_shared<Sqrt>();
    }
    return nullptr;
}

// The template arguments are positional and follow createLevel's alphabetical parameters, not the
// numbering of FunctionKind, where Exp is 0. Two swapped arguments would still compile and return
// the wrong function.
#define NODRA_FUNCTION_LEVEL_ROW(Level)                                                  \
    {                                                                                    \
        IsaLevel::Level, &createLevel<FunctionCos##Level, FunctionExp##Level,            \
                                      FunctionLog##Level, FunctionSin##Level,            \
                                      FunctionSqrt##Level>                               \
    }

}  // namespace

const KernelTable<FunctionFactory>& functionKernelTable() {
    // Built on the first call and shared afterwards; the language makes this initialization
    // thread-safe. The row order is the order of preference.
    static const KernelTable<FunctionFactory> table = {
        NODRA_FUNCTION_LEVEL_ROW(AVX2),
        NODRA_FUNCTION_LEVEL_ROW(SSE2),
        NODRA_FUNCTION_LEVEL_ROW(NOSIMD),
    };
    return table;
}

#undef NODRA_FUNCTION_LEVEL_ROW

// The context is a by-value parameter, so reset clears just this call's copy before the kernel is
// built; the kernel keeps none.
#define NODRA_DEFINE_FUNCTION_CREATE(Fn)                                    \
    std::shared_ptr<Function> Function##Fn::create(KernelContext context) { \
        context.reset();                                                    \
        return createFromTable(functionKernelTable(), FunctionKind::Fn);    \
    }

NODRA_DEFINE_FUNCTION_CREATE(Cos)
NODRA_DEFINE_FUNCTION_CREATE(Exp)
NODRA_DEFINE_FUNCTION_CREATE(Log)
NODRA_DEFINE_FUNCTION_CREATE(Sin)
NODRA_DEFINE_FUNCTION_CREATE(Sqrt)

#undef NODRA_DEFINE_FUNCTION_CREATE

}  // namespace nodra::core::simd
