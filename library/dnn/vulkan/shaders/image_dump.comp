#version 450
$EXTENSION$
// The first (up to four) planes of a memory's batch 0 into a host's rgba32f storage
// image: pixel (x, y) gets planes 0 to 3 at that position in r, g, b, a (0 for a
// missing plane), unchanged.
layout(rgba32f, binding = 0) writeonly uniform image2D dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define N $N$u

void main() {
    for (uint tid = gl_GlobalInvocationID.x; tid < N; tid += $GLOBAL_SIZE$u) {
        vec4 value = vec4(0.0);
        value.x = float(src.data[tid]);
#if $SRC_Z$ > 1
        value.y = float(src.data[N + tid]);
#endif
#if $SRC_Z$ > 2
        value.z = float(src.data[2u * N + tid]);
#endif
#if $SRC_Z$ > 3
        value.w = float(src.data[3u * N + tid]);
#endif
        imageStore(dst, ivec2(tid % $SRC_X$u, tid / $SRC_X$u), value);
    }
}
