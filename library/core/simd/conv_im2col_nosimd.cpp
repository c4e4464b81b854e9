// The portable im2col core: plain C++, every product and every sum rounded on its
// own (the build never contracts them into fused multiply-adds).
#include "core/simd/conv_im2col_body.h"

namespace nodra::core::simd::im2col_nosimd {
namespace {

// Both entry points below pass these loops to the shared job templates as their Ops parameter. The
// loops share one layout: columns hold 8 floats per row k, and a stage holds 8 floats per output
// channel. tile4 and single overwrite the stage, while addBias and addRows add to it in place, so
// they must follow the tile.
struct Ops {
    static constexpr bool kOnSgemm = false;  // the 2-D form runs on its own tiles

    // A local 4 x 8 tile, zeroed, accumulated over k ascending, then copied out.
    static void tile4(const float* w, const float* col, int32_t k, float* stage) {
        // Channel j's sum for position t sits at j * 8 + t, so channel 2, position 3 is acc[19]; k
        // = 0 leaves the stage all zeros.
        float acc[32];
        for (int32_t i = 0; i < 32; ++i) acc[i] = 0.0f;
        for (int32_t kk = 0; kk < k; ++kk) {
            const float* c = col + static_cast<size_t>(kk) * 8;
            const float* wk = w + static_cast<size_t>(kk) * 4;
            for (int32_t j = 0; j < 4; ++j) {
                const float weight = wk[j];
                for (int32_t t = 0; t < 8; ++t) acc[j * 8 + t] += weight * c[t];
            }
        }
        for (int32_t i = 0; i < 32; ++i) stage[i] = acc[i];
    }

    static void single(const float* w, const float* col, int32_t k, float* stage) {
        float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t kk = 0; kk < k; ++kk) {
            // Weights interleave 4 channels per row, hence the step of 4: with w at lane 2 of a
            // block, this reads the block's floats 2, 6, 10 and so on, adding in tile4's order.
            const float weight = w[static_cast<size_t>(kk) * 4];
            const float* c = col + static_cast<size_t>(kk) * 8;
            for (int32_t t = 0; t < 8; ++t) acc[t] += weight * c[t];
        }
        for (int32_t t = 0; t < 8; ++t) stage[t] = acc[t];
    }

    static void addBias(float* stage, const float* bias, int32_t rows) {
        for (int32_t j = 0; j < rows; ++j) {
            for (int32_t t = 0; t < 8; ++t) stage[j * 8 + t] += bias[j];
        }
    }

    static void copyRow(float* dst, const float* src) {
        for (int32_t t = 0; t < 8; ++t) dst[t] = src[t];
    }

    static void copyRowStrided(float* dst, const float* src, int64_t step) {
        for (int32_t t = 0; t < 8; ++t) dst[t] = src[t * step];
    }

    static void zeroRow(float* dst) {
        for (int32_t t = 0; t < 8; ++t) dst[t] = 0.0f;
    }

    // Stage rows stay 8 floats apart whatever lanes is. A row of 13 outputs ends in a block of 5
    // lanes, and copying 8 would write past the row.
    static void storeRows(float* dst, const float* stage, int32_t rows, int32_t lanes,
                          int64_t pitch) {
        for (int32_t j = 0; j < rows; ++j) {
            float* d = dst + j * pitch;
            const float* s = stage + static_cast<size_t>(j) * 8;
            for (int32_t t = 0; t < lanes; ++t) d[t] = s[t];
        }
    }

    // A pitch of 0 adds the same source row to every channel, as a broadcast needs.
    static void addRows(float* stage, const float* src, int32_t rows, int32_t lanes,
                        int64_t pitch) {
        for (int32_t j = 0; j < rows; ++j) {
            const float* s = src + j * pitch;
            float* d = stage + static_cast<size_t>(j) * 8;
            for (int32_t t = 0; t < lanes; ++t) d[t] += s[t];
        }
    }
};

}  // namespace

// Ops has internal linkage, so this instantiation stays local to the unit and cannot be merged
// with another core's.
void runJob2D(const Im2Col2DJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJob2D<Ops>(job, begin, end, work);
}

void runJobND(const Im2ColNDJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJobND<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::im2col_nosimd
