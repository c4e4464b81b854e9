#version 450
$EXTENSION$
#define DST_X $DST_X$
#define DST_CHANNEL $DST_CHANNEL$
#define DST_W $DST_W$
#define GROUP $GROUP$
#define HAS_BIAS $HAS_BIAS$
#define GEMM_M (DST_CHANNEL / GROUP)
#define GEMM_N $SPATIAL$
#define GEMM_K $FILTER_CHANNEL$
#define BLOCK_SIZE_M $BLOCK_SIZE_M$
#define MB ((GEMM_M + BLOCK_SIZE_M - 1) / BLOCK_SIZE_M)
#define NB ((GEMM_N + 3) / 4)
#define MERGED $NB_MB_MERGED_DISPATCH$
#if MERGED
#define T (NB * MB)
#else
#define T NB
#endif

$CONVOLUTION_BINDINGS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;

void main() {
    for (uint gidz = gl_WorkGroupID.z; gidz < uint(DST_W * GROUP); gidz += $GLOBAL_SIZE_Z$u) {
#if MERGED
        {
#else
        for (uint gidy = gl_WorkGroupID.y; gidy < uint(MB); gidy += $GLOBAL_SIZE_Y$u) {
#endif
            for (uint t = gl_GlobalInvocationID.x; t < uint(T); t += $GLOBAL_SIZE_X$u) {
#if MERGED
                const uint nb = t % uint(NB);
                const uint mb = t / uint(NB);
#else
                const uint nb = t;
                const uint mb = gidy;
#endif
                const uint gn = gidz % uint(GROUP);
                const uint bn = gidz / uint(GROUP);
                const uint n0 = nb * 4u;
                const uint c0 = mb * uint(BLOCK_SIZE_M);
                vec4 acc[BLOCK_SIZE_M];
                for (uint m = 0u; m < uint(BLOCK_SIZE_M); ++m) {
#if HAS_BIAS
                    acc[m] = vec4(float(bias.data[gn * uint(GEMM_M) +
                                                  min(c0 + m, uint(GEMM_M) - 1u)]));
#else
                    acc[m] = vec4(0.0);
#endif
                }
                const uint srcBase = (bn * uint(GROUP) + gn) * uint(GEMM_K) * uint(GEMM_N);
                for (uint k = 0u; k < uint(GEMM_K); ++k) {
                    const uint row = srcBase + k * uint(GEMM_N) + n0;
                    vec4 s = vec4(0.0);
                    for (uint i = 0u; i < 4u; ++i) {
                        if (n0 + i < uint(GEMM_N)) s[i] = float(src.data[row + i]);
                    }
                    for (uint m = 0u; m < uint(BLOCK_SIZE_M); ++m) {
                        const uint c = min(c0 + m, uint(GEMM_M) - 1u);
                        acc[m] += float(weight.data[(gn * uint(GEMM_M) + c) * uint(GEMM_K) + k]) *
                                  s;
                    }
                }
                for (uint m = 0u; m < uint(BLOCK_SIZE_M); ++m) {
                    if (c0 + m >= uint(GEMM_M)) break;
                    const uint channel = gn * uint(GEMM_M) + c0 + m;
                    const uint dstBase = (bn * uint(DST_CHANNEL) + channel) * uint(GEMM_N);
                    for (uint i = 0u; i < 4u; ++i) {
                        const uint p = n0 + i;
                        if (p >= uint(GEMM_N)) break;
                        const uint ox = p % uint(DST_X);
                        const uint oy = p / uint(DST_X);
                        const uint oz = channel;
                        const uint ow = bn;
                        $FLOAT$ value = $FLOAT$(acc[m][i]);
                        $ACTIVATION$
                        dst.data[dstBase + p] = value;
                    }
                }
            }
        }
    }
}
