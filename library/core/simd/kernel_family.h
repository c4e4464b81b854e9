// The frame every CPU kernel family is built on: the kernel context, the
// instruction-set levels, and the cascade that picks the best admitted level
// once, when a kernel object is created.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/base/kernel_context.h"
#include "util/cpu_info.h"
#include "util/datatype.h"

namespace nodra::core::simd {

enum class IsaLevel {
    AVX512,     // AVX-512 F, VL, DQ and BW (with AVX2 and FMA)
    AVX2,       // AVX2 with FMA
    FMA,        // top level of the transposed convolution; same instructions as AVX2
    SSE2,
    NOSIMD,     // portable code, always admitted, always the last level
};

const char* isaLevelName(IsaLevel level);

// A level is admitted only when the record reports every instruction its code
// uses: the 256-bit levels need AVX2 and FMA, the 512-bit level F, VL, DQ and BW.
bool isLevelAdmitted(IsaLevel level, const util::CPUInfo& info);
inline bool isLevelAdmitted(IsaLevel level) {
    return isLevelAdmitted(level, util::CPUInfo::getInstance());
}

// One row of a kernel family's table: an instruction-set level the family has code
// for and the factory that builds the family's core at that level (a factory may
// return empty, e.g. for an element type the level does not take).
template <typename Factory>
struct KernelLevel {
    IsaLevel level;
    Factory create;
};

// A family's table, best level first and NOSIMD last. Selection and the tests walk
// the same rows, so a new variant is selected and tested by adding its row.
template <typename Factory>
using KernelTable = std::vector<KernelLevel<Factory>>;

// The core of the first admitted row whose factory builds one; empty when none does.
template <typename Factory, typename... Args>
auto createFromTable(const KernelTable<Factory>& table, Args&&... args)
    -> decltype(table.front().create(args...)) {
    const util::CPUInfo& info = util::CPUInfo::getInstance();
    for (const KernelLevel<Factory>& row : table) {
        if (!isLevelAdmitted(row.level, info)) {
            continue;
        }
        if (auto core = row.create(args...)) {
            return core;
        }
    }
    return nullptr;
}

// The row of one level; null when the family has no code for it.
template <typename Factory>
const KernelLevel<Factory>* findKernelLevel(const KernelTable<Factory>& table, IsaLevel level) {
    for (const KernelLevel<Factory>& row : table) {
        if (row.level == level) {
            return &row;
        }
    }
    return nullptr;
}

// The type query that follows the cascade: true when some admitted level of the
// order accepts the element type (accepts(level) answers for one level).
template <typename Accepts>
bool anyAdmittedLevelAccepts(std::initializer_list<IsaLevel> order, Accepts&& accepts) {
    const util::CPUInfo& info = util::CPUInfo::getInstance();
    for (IsaLevel level : order) {
        if (isLevelAdmitted(level, info) && accepts(level)) {
            return true;
        }
    }
    return false;
}

// Level creator of the type-keyed families: the level's class for float32, an
// empty pointer for float16 and every other type. Instantiate it in a generic
// translation unit, not in an instruction-set file. The core is owned through its
// base, so the levels of a family share one control block type (a make_shared per
// level class instantiated one for each, several hundred in the library).
template <typename Base, typename Final>
std::shared_ptr<Base> createFloatCore(int32_t datatype) {
    static_assert(std::has_virtual_destructor_v<Base>, "the base deletes the core");
    if (datatype != util::kDatatypeFloat32) {
        return nullptr;
    }
    return std::shared_ptr<Base>(new Final());
}

}  // namespace nodra::core::simd
