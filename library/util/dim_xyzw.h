// The fixed four-axis shape record handed to accelerator modules. Axes beyond the
// last three are folded into w. The layout is part of the plug-in interface.
#pragma once

#include <cstdint>
#include <type_traits>

namespace nodra::core {

struct DimXYZW {
    int32_t x;      // last dimension; 1 below rank 1
    int32_t y;      // second-to-last dimension; 1 below rank 2
    int32_t z;      // third-to-last dimension; 1 below rank 3
    int32_t w;      // product of the dimensions before the last three; 1 up to rank 3
    int32_t count;  // x * y * z * w (32-bit arithmetic)
    int32_t rank;   // rank, capped at 4
};

static_assert(sizeof(DimXYZW) == 24, "DimXYZW is a 24-byte record");
static_assert(std::is_standard_layout_v<DimXYZW> && std::is_trivially_copyable_v<DimXYZW>,
              "DimXYZW is passed by value across the plug-in boundary");

}  // namespace nodra::core
