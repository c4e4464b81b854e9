#version 450
$EXTENSION$
// Weight transform of F(2x2, 3x3) (the shared transform spliced in below): one
// invocation per row m and input channel k of every group. U of transform position t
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

$WEIGHT_TRANSFORM$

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
        float u[16];
        transformWeights(g, m, k, u);
        const uint plane = uint($GROUP$ * WINOGRAD_M * ROW);
        const uint at = (g * uint(WINOGRAD_M) + m) * uint(ROW) + k;
        for (uint t = 0u; t < 16u; ++t) dst.data[t * plane + at] = $FLOAT$(u[t]);
    }
}
