#version 450
$EXTENSION$
// Output transform of F(2x2, 3x3): Y = At Q A of the 4x4 products of one real chunk
// column and output channel, plus the bias and the fused activation, stored as the
// 2x2 outputs of that tile that lie inside the output.
#define NC $WINOGRAD_N$
#define NR $WINOGRAD_N0$
#define WINOGRAD_M $WINOGRAD_M$
#define DST_X $DST_X$
#define DST_Y $DST_Y$
#define DST_Z $DST_Z$
#define TILE_X ((DST_X + 1) / 2)
#define TILE_Y ((DST_Y + 1) / 2)
#define GROUP_M (DST_Z / $GROUP$)
#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$

layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Products { $FLOAT$ data[]; } products;
#if HAS_BIAS
layout(std430, binding = 2) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
layout(constant_id = $WINOGRAD_N_OFFSET_ID$) const uint CHUNK_START = 0u;
$ACTIVATION_LAYOUTS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint x = gl_GlobalInvocationID.x; x < $N$u; x += $GLOBAL_SIZE$u) {
#else
    const uint x = gl_GlobalInvocationID.x;
    if (x < $N$u) {
#endif
        const uint c = x % uint(NR);
        const uint p = c + CHUNK_START;
        const uint o = x / uint(NR);
        const uint tx = p % uint(TILE_X);
        const uint ty = (p / uint(TILE_X)) % uint(TILE_Y);
        const uint b = p / uint(TILE_X * TILE_Y);
        const uint m = o % uint(GROUP_M);
        const uint g = o / uint(GROUP_M);
        float q[4][4];
        for (uint i = 0u; i < 4u; ++i)
            for (uint j = 0u; j < 4u; ++j)
                q[i][j] = float(products.data[(((4u * i + j) * uint($GROUP$) + g) * uint(WINOGRAD_M) + m) * uint(NC) + c]);
        // At Q: rows q0 + q1 + q2 and q1 - q2 + q3; then the same on the columns.
        float h[2][4];
        for (uint j = 0u; j < 4u; ++j) {
            h[0][j] = q[0][j] + q[1][j] + q[2][j];
            h[1][j] = q[1][j] - q[2][j] + q[3][j];
        }
#if HAS_BIAS
        const float shift = float(bias.data[o]);
#else
        const float shift = 0.0;
#endif
        for (uint v = 0u; v < 2u; ++v) {
            const float y[2] = float[2](h[v][0] + h[v][1] + h[v][2] + shift,
                                        h[v][1] - h[v][2] + h[v][3] + shift);
            for (uint u = 0u; u < 2u; ++u) {
                const uint ox = 2u * tx + u;
                const uint oy = 2u * ty + v;
                if (ox >= uint(DST_X) || oy >= uint(DST_Y)) continue;
#if ACTIVATION_WITH_POS
                const uint oz = o;
                const uint ow = b;
#endif
                $FLOAT$ value = $FLOAT$(y[u]);
                $ACTIVATION$
                dst.data[((b * uint(DST_Z) + o) * uint(DST_Y) + oy) * uint(DST_X) + ox] = value;
            }
        }
    }
}
