// Kernel classes of the two-operand element-wise family and their creation
// table (AVX-512, AVX2, SSE2, portable).
#include "core/simd/eltwise.h"

#include <utility>

#include "core/simd/eltwise_kernels.h"

namespace nodra::core::simd {

Eltwise::~Eltwise() = default;

namespace {

// Turns the untyped public forms into typed calls; the repeated operand is read
// once and passed by value.
template <typename Operation, typename T, int32_t Code>
class EltwiseImpl : public Operation {
public:
    // The casts are unchecked: the buffers must hold elements of T, the type getDatatype reports.
    // The public forms are final, so a level class supplies only the typed Impl methods.
    void apply(void* out, const void* a, const void* b, int32_t n) const final {
        applyImpl(static_cast<T*>(out), static_cast<const T*>(a), static_cast<const T*>(b), n);
    }
    // s is dereferenced before any output is written, so it may point into out without changing
    // the operand midway. It is also read when n is 0 and must therefore point to a valid element.
    void applyScalarFirst(void* out, const void* s, const void* b, int32_t n) const final {
        applyScalarFirstImpl(static_cast<T*>(out), *static_cast<const T*>(s),
                             static_cast<const T*>(b), n);
    }
    // The mirror of applyScalarFirst, kept separate because subtraction and division depend on the
    // operand order: a - s is not s - a.
    void applyScalarSecond(void* out, const void* a, const void* s, int32_t n) const final {
        applyScalarSecondImpl(static_cast<T*>(out), static_cast<const T*>(a),
                              *static_cast<const T*>(s), n);
    }
    // Unlike in the forms above, s is handed on as a pointer and not read here. planes, n and
    // requestWrites reach the level's loops unchanged.
    void applyPlanesScalarFirst(void* out, const void* s, const void* b, int32_t planes, int32_t n,
                                bool requestWrites) const final {
        applyPlanesScalarFirstImpl(static_cast<T*>(out), static_cast<const T*>(s),
                                   static_cast<const T*>(b), planes, n, requestWrites);
    }
    void applyPlanesScalarSecond(void* out, const void* a, const void* s, int32_t planes, int32_t n,
                                 bool requestWrites) const final {
        applyPlanesScalarSecondImpl(static_cast<T*>(out), static_cast<const T*>(a),
                                    static_cast<const T*>(s), planes, n, requestWrites);
    }
    // Code and T are independent template arguments and nothing here ties them together, so each
    // instantiation must pair them correctly; the classes below use float with 1.
    int32_t getDatatype() const final { return Code; }

    // The typed methods a level class implements. Each one fetches the loop table for its
    // operation from the level's namespace and calls the entry of the matching form, so the
    // classes hold no data of their own.
    virtual void applyImpl(T* out, const T* a, const T* b, int32_t n) const = 0;
    virtual void applyScalarFirstImpl(T* out, T s, const T* b, int32_t n) const = 0;
    virtual void applyScalarSecondImpl(T* out, const T* a, T s, int32_t n) const = 0;
    virtual void applyPlanesScalarFirstImpl(T* out, const T* s, const T* b, int32_t planes,
                                            int32_t n, bool requestWrites) const = 0;
    virtual void applyPlanesScalarSecondImpl(T* out, const T* a, const T* s, int32_t planes,
                                             int32_t n, bool requestWrites) const = 0;
};

// One final class per operation and level, e.g. EltwiseAddAVX2Float.
#define NODRA_ELTWISE_LEVEL_CLASS(Op, Level, ns)                                                   \
    class Eltwise##Op##Level##Float final : public EltwiseImpl<Eltwise##Op, float, 1> {            \
    public:                                                                                        \
        void applyImpl(float* out, const float* a, const float* b, int32_t n) const override {     \
            ns::eltwiseLoops(EltwiseKind::Op).apply(out, a, b, n);                                 \
        }                                                                                          \
        void applyScalarFirstImpl(float* out, float s, const float* b, int32_t n) const override { \
            ns::eltwiseLoops(EltwiseKind::Op).applyScalarFirst(out, s, b, n);                      \
        }                                                                                          \
        void applyScalarSecondImpl(float* out, const float* a, float s,                            \
                                   int32_t n) const override {                                     \
            ns::eltwiseLoops(EltwiseKind::Op).applyScalarSecond(out, a, s, n);                     \
        }                                                                                          \
        void applyPlanesScalarFirstImpl(float* out, const float* s, const float* b,                \
                                        int32_t planes, int32_t n,                                 \
                                        bool requestWrites) const override {                       \
            ns::eltwiseLoops(EltwiseKind::Op)                                                      \
                .applyPlanesScalarFirst(out, s, b, planes, n, requestWrites);                      \
        }                                                                                          \
        void applyPlanesScalarSecondImpl(float* out, const float* a, const float* s,               \
                                         int32_t planes, int32_t n,                                \
                                         bool requestWrites) const override {                      \
            ns::eltwiseLoops(EltwiseKind::Op)                                                      \
                .applyPlanesScalarSecond(out, a, s, planes, n, requestWrites);                     \
        }                                                                                          \
    };

// A new level needs a line here, a namespace offering eltwiseLoops, and a row in the creation
// table. The class names are pasted together, so Min with SSE2 yields EltwiseMinSSE2Float, and the
// row macro further down must build the same name.
#define NODRA_ELTWISE_OPERATION_CLASSES(Op)               \
    NODRA_ELTWISE_LEVEL_CLASS(Op, AVX512, eltwise_avx512) \
    NODRA_ELTWISE_LEVEL_CLASS(Op, AVX2, eltwise_avx2)     \
    NODRA_ELTWISE_LEVEL_CLASS(Op, SSE2, eltwise_sse2)     \
    NODRA_ELTWISE_LEVEL_CLASS(Op, NOSIMD, eltwise_nosimd)

// Six operations at four levels give 24 classes. Each derives from its operation's class, so the
// operation names must also exist as EltwiseKind values.
NODRA_ELTWISE_OPERATION_CLASSES(Add)
NODRA_ELTWISE_OPERATION_CLASSES(Sub)
NODRA_ELTWISE_OPERATION_CLASSES(Div)
NODRA_ELTWISE_OPERATION_CLASSES(Mul)
NODRA_ELTWISE_OPERATION_CLASSES(Min)
NODRA_ELTWISE_OPERATION_CLASSES(Max)

#undef NODRA_ELTWISE_OPERATION_CLASSES
#undef NODRA_ELTWISE_LEVEL_CLASS

// One level's factory: the level class of the operation, for float32 only.
template <typename Add, typename Sub, typename Div, typename Mul, typename Min, typename Max>
std::shared_ptr<Eltwise> createLevel(EltwiseKind kind, int32_t datatype) {
    // The template arguments are told apart by position alone. Swapping two of them would still
    // compile and quietly create the wrong operation, so their order must match the row macro
    // below.
    switch (kind) {
        case EltwiseKind::Add: return createFloatCore<Eltwise, Add>(datatype);
        case EltwiseKind::Sub: return createFloatCore<Eltwise, Sub>(datatype);
        case EltwiseKind::Div: return createFloatCore<Eltwise, Div>(datatype);
        case EltwiseKind::Mul: return createFloatCore<Eltwise, Mul>(datatype);
        case EltwiseKind::Min: return createFloatCore<Eltwise, Min>(datatype);
        case EltwiseKind::Max: return createFloatCore<Eltwise, Max>(datatype);
    }
    // Reached only when kind holds none of the six values. Without a default label, the compiler
    // can warn when a new operation has no case.
    return nullptr;
}

// Expands to one table row: for AVX2, the level IsaLevel::AVX2 and the address of createLevel
// instantiated with EltwiseAddAVX2Float, EltwiseSubAVX2Float and so on, in the order createLevel
// expects.
#define NODRA_ELTWISE_LEVEL_ROW(Level)                                                  \
    {                                                                                   \
        IsaLevel::Level,                                                                \
            &createLevel<EltwiseAdd##Level##Float, EltwiseSub##Level##Float,            \
                         EltwiseDiv##Level##Float, EltwiseMul##Level##Float,            \
                         EltwiseMin##Level##Float, EltwiseMax##Level##Float>            \
    }

}  // namespace

// One table serves all six operations, as the kind is an argument of the factory and not part of
// the row. It is built on the first call and shared afterwards. The rows run from the widest
// instruction set down to the portable code.
const KernelTable<EltwiseFactory>& eltwiseKernelTable() {
    static const KernelTable<EltwiseFactory> table = {
        NODRA_ELTWISE_LEVEL_ROW(AVX512),
        NODRA_ELTWISE_LEVEL_ROW(AVX2),
        NODRA_ELTWISE_LEVEL_ROW(SSE2),
        NODRA_ELTWISE_LEVEL_ROW(NOSIMD),
    };
    return table;
}

#undef NODRA_ELTWISE_LEVEL_ROW

// The context is released before the table is searched and does not reach the new object: these
// classes keep no state and run their loops on the calling thread's arguments alone. create only
// forwards to createBestCore, so both give the same result.
#define NODRA_DEFINE_ELTWISE_CREATE(Op)                                                     \
    std::shared_ptr<Eltwise> Eltwise##Op::createBestCore(KernelContext context,             \
                                                         int32_t datatype) {                \
        context.reset();                                                                    \
        return createFromTable(eltwiseKernelTable(), EltwiseKind::Op, datatype);            \
    }                                                                                       \
    std::shared_ptr<Eltwise> Eltwise##Op::create(KernelContext context, int32_t datatype) { \
        return createBestCore(std::move(context), datatype);                                \
    }

// Each line defines createBestCore and create for one operation, with the matching EltwiseKind
// built in. The caller chooses the operation through the class and passes only the context and the
// datatype.
NODRA_DEFINE_ELTWISE_CREATE(Add)
NODRA_DEFINE_ELTWISE_CREATE(Sub)
NODRA_DEFINE_ELTWISE_CREATE(Div)
NODRA_DEFINE_ELTWISE_CREATE(Mul)
NODRA_DEFINE_ELTWISE_CREATE(Min)
NODRA_DEFINE_ELTWISE_CREATE(Max)

#undef NODRA_DEFINE_ELTWISE_CREATE

}  // namespace nodra::core::simd
