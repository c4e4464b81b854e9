// Kernel tests walk their family's table (core/simd/kernel_family.h): one test
// parameter per row, named after its level, so a new variant is tested by adding
// its row. A row runs where the processor admits its level; in an executable linked
// with the emulated AVX-512 units (cmake/NodraAvx512Emulation.cmake) the AVX-512
// rows run instead, whatever the processor.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/simd/kernel_family.h"

namespace nodra::test {

// True in a test executable linked with the emulated AVX-512 units.
bool avx512Emulated();

// The levels of a family's table, in its order (best first).
template <typename Factory>
std::vector<core::simd::IsaLevel> tableLevels(const core::simd::KernelTable<Factory>& table) {
    std::vector<core::simd::IsaLevel> levels;
    for (const core::simd::KernelLevel<Factory>& row : table) levels.push_back(row.level);
    return levels;
}

// Whether this process runs the rows of a level: where the processor admits it,
// or, in an emulated build, the AVX-512 rows only (the native runs check the rest).
// The families of short tests walk every admitted row so; the others run one row
// per entry (rowRunsHere).
inline bool levelRunsHere(core::simd::IsaLevel level) {
    if (avx512Emulated()) return level == core::simd::IsaLevel::AVX512;
    return core::simd::isLevelAdmitted(level);
}

// The level createFromTable picks in this process: the first admitted row's.
template <typename Factory>
core::simd::IsaLevel firstAdmittedLevel(const core::simd::KernelTable<Factory>& table) {
    for (const core::simd::KernelLevel<Factory>& row : table) {
        if (core::simd::isLevelAdmitted(row.level)) return row.level;
    }
    return core::simd::IsaLevel::NOSIMD;
}

// Whether this process runs a family's row of `level`: the row its selection takes
// here, or, in an emulated build, the AVX-512 rows only. Each row runs in the entry
// of the level that selects it, not again in every entry above it; it trades the
// lower rows run beside a higher level's helpers (the portable pointwise core
// handing its products to the AVX2 sgemm), which no level selects, for shorter
// entries (core.simd.conv_pointwise.avx2; bench/notes/ci.md).
template <typename Factory>
bool rowRunsHere(const core::simd::KernelTable<Factory>& table, core::simd::IsaLevel level) {
    if (avx512Emulated()) return level == core::simd::IsaLevel::AVX512;
    return level == firstAdmittedLevel(table);
}

// Why a level's rows are skipped here.
inline std::string notRunHere(core::simd::IsaLevel level) {
    return std::string(core::simd::isaLevelName(level)) +
           (avx512Emulated() ? " is checked by the native runs"
                             : " is not the row this run's level selects");
}

// The factory of the table's row for a level; the family must have that row.
template <typename Factory>
const Factory& tableFactory(const core::simd::KernelTable<Factory>& table,
                            core::simd::IsaLevel level) {
    const core::simd::KernelLevel<Factory>* row = core::simd::findKernelLevel(table, level);
    if (row == nullptr) {
        ADD_FAILURE() << "the table has no " << core::simd::isaLevelName(level) << " row";
        return table.back().create;
    }
    return row->create;
}

// The float32 lanes of a level's vectors (16, 8, 4); 0 for the portable level.
inline int vectorFloats(core::simd::IsaLevel level) {
    switch (level) {
        case core::simd::IsaLevel::AVX512: return 16;
        case core::simd::IsaLevel::AVX2:
        case core::simd::IsaLevel::FMA: return 8;
        case core::simd::IsaLevel::SSE2: return 4;
        case core::simd::IsaLevel::NOSIMD: return 0;
    }
    return 0;
}

// The name of a level parameter: "AVX512", "AVX2", ...
inline std::string levelParamName(const testing::TestParamInfo<core::simd::IsaLevel>& info) {
    return core::simd::isaLevelName(info.param);
}

}  // namespace nodra::test
