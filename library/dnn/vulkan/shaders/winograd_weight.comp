#version 450
$EXTENSION$
// Weight transform of F(2x2, 3x3): U = Gt f Gt^T for the 3x3 window of one
// sub-kernel (offset FILTER_X_OFFSET, FILTER_Y_OFFSET) of every row m and input
// channel k of every group. Rows past the group's output channels, channels past
// its input channels and taps outside the kernel are zero. U of transform position t
// lands at t * G * M * (K + KA) + (g * M + m) * (K + KA) + k.
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Weight { $FLOAT$ data[]; } weight;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define WINOGRAD_K $WINOGRAD_K$
#define WINOGRAD_M $WINOGRAD_M$
#define ROW ($WINOGRAD_K$ + $WINOGRAD_K_ADJUST$)
#define FILTER_X $FILTER_X$
#define FILTER_Y $FILTER_Y$
#define FILTER_Z $FILTER_Z$
#define GROUP_M ($FILTER_W$ / $GROUP$)
#define X_OFFSET $FILTER_X_OFFSET$
#define Y_OFFSET $FILTER_Y_OFFSET$

float tap(uint base, uint i, uint j) {
#if Y_OFFSET + 3 > FILTER_Y || X_OFFSET + 3 > FILTER_X
    if (uint(Y_OFFSET) + i >= uint(FILTER_Y) || uint(X_OFFSET) + j >= uint(FILTER_X)) return 0.0;
#endif
    return float(weight.data[base + (uint(Y_OFFSET) + i) * uint(FILTER_X) + uint(X_OFFSET) + j]);
}

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint x = gl_GlobalInvocationID.x; x < $N$u; x += $GLOBAL_SIZE$u) {
#else
    const uint x = gl_GlobalInvocationID.x;
    if (x < $N$u) {
#endif
        const uint k = x % uint(WINOGRAD_K);
        const uint m = (x / uint(WINOGRAD_K)) % uint(WINOGRAD_M);
        const uint g = (x / uint(WINOGRAD_K)) / uint(WINOGRAD_M);
        float f[3][3];
        const bool inside = m < uint(GROUP_M) && k < uint(FILTER_Z);
        const uint base = ((g * uint(GROUP_M) + m) * uint(FILTER_Z) + k) * uint(FILTER_X * FILTER_Y);
        for (uint i = 0u; i < 3u; ++i)
            for (uint j = 0u; j < 3u; ++j) f[i][j] = inside ? tap(base, i, j) : 0.0;
        // Gt f: rows f0, (f0 + f1 + f2) / 2, (f0 - f1 + f2) / 2, f2; then the same on
        // the columns.
        float h[4][3];
        for (uint j = 0u; j < 3u; ++j) {
            h[0][j] = f[0][j];
            h[1][j] = 0.5 * (f[0][j] + f[1][j] + f[2][j]);
            h[2][j] = 0.5 * (f[0][j] - f[1][j] + f[2][j]);
            h[3][j] = f[2][j];
        }
        const uint plane = uint($GROUP$ * WINOGRAD_M * ROW);
        const uint at = (g * uint(WINOGRAD_M) + m) * uint(ROW) + k;
        for (uint i = 0u; i < 4u; ++i) {
            dst.data[(4u * i + 0u) * plane + at] = $FLOAT$(h[i][0]);
            dst.data[(4u * i + 1u) * plane + at] = $FLOAT$(0.5 * (h[i][0] + h[i][1] + h[i][2]));
            dst.data[(4u * i + 2u) * plane + at] = $FLOAT$(0.5 * (h[i][0] - h[i][1] + h[i][2]));
            dst.data[(4u * i + 3u) * plane + at] = $FLOAT$(h[i][2]);
        }
    }
}
