#version 450
$EXTENSION$
// Weight transform of F(2x2, 3x3) (the shared transform spliced in below) into the
// layout the register-tiled product reads: U of transform position t lands at
// t * G * K * M + (g * K + k) * M + m. A T x T work group transforms T rows m by T
// channels k of one group and passes each position's values through shared memory
// transposed, so that neighbouring invocations read neighbouring channels and store
// neighbouring rows; the work groups loop over the blocks when there are more.
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Weight { $FLOAT$ data[]; } weight;
#define T $WORK_GROUP_SIZE$
layout(local_size_x = T, local_size_y = T) in;

#define WINOGRAD_K $WINOGRAD_K$
#define WINOGRAD_M $WINOGRAD_M$
#define GROUP $GROUP$
#define FILTER_X $FILTER_X$
#define FILTER_Y $FILTER_Y$
#define FILTER_Z $FILTER_Z$
#define GROUP_M ($FILTER_W$ / $GROUP$)
#define X_OFFSET $FILTER_X_OFFSET$
#define Y_OFFSET $FILTER_Y_OFFSET$
#define BLOCKS_M ((WINOGRAD_M + T - 1) / T)
#define BLOCKS_K ((WINOGRAD_K + T - 1) / T)

shared float tile[T][T];

$WEIGHT_TRANSFORM$

void main() {
    const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
    for (uint g = gl_WorkGroupID.z; g < uint(GROUP); g += gl_NumWorkGroups.z) {
        for (uint by = gl_WorkGroupID.y; by < uint(BLOCKS_K); by += gl_NumWorkGroups.y) {
            for (uint bx = gl_WorkGroupID.x; bx < uint(BLOCKS_M); bx += gl_NumWorkGroups.x) {
                float u[16];
                transformWeights(g, bx * uint(T) + ly, by * uint(T) + lx, u);
                // Row and channel of the value this invocation stores.
                const uint m = bx * uint(T) + lx, k = by * uint(T) + ly;
                const bool stored = m < uint(WINOGRAD_M) && k < uint(WINOGRAD_K);
                const uint at = (g * uint(WINOGRAD_K) + k) * uint(WINOGRAD_M) + m;
                for (uint t = 0u; t < 16u; ++t) {
                    tile[ly][lx] = u[t];
                    barrier();
                    if (stored)
                        dst.data[t * uint(GROUP * WINOGRAD_K * WINOGRAD_M) + at] =
                            $FLOAT$(tile[lx][ly]);
                    barrier();
                }
            }
        }
    }
}
