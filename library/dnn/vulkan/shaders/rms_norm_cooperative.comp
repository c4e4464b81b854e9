#version 450
$EXTENSION$
$SUBGROUP_EXTENSION$
// Root-mean-square normalization with a reduced innermost group: the work group of a
// kept position (oy, oz, ow) sums the squares of its reduced elements, each invocation
// its share of the innermost extent, combines the sums by the generated reduction code
// (every invocation ends with 1 / sqrt(mean + epsilon)), then scales the same elements.
// Work groups loop over the kept positions past the dispatched counts.
layout(push_constant) uniform parameter { float epsilon; } p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$SUBGROUP_SHARED$

#define WG $WORK_GROUP_SIZE$u
#define DST_Y $DST_SHAPE_Y$u
#define DST_Z $DST_SHAPE_Z$u
#define DST_W $DST_SHAPE_W$u
#define AXIS_X $AXIS_SHAPE_X$u
#define AXIS_Y $AXIS_SHAPE_Y$u
#define AXIS_Z $AXIS_SHAPE_Z$u
#define AXIS_W $AXIS_SHAPE_W$u
#define STRIDE_Y $DATA_STRIDE_Y$u
#define STRIDE_Z $DATA_STRIDE_Z$u
#define STRIDE_W $DATA_STRIDE_W$u

void main() {
    const uint lane = $SUBGROUP_INVOCATION_ID$;
    for (uint ow = gl_WorkGroupID.z; ow < DST_W; ow += $GLOBAL_SIZE_Z$u)
    for (uint oz = gl_WorkGroupID.y; oz < DST_Z; oz += $GLOBAL_SIZE_Y$u)
    for (uint oy = gl_WorkGroupID.x; oy < DST_Y; oy += $GLOBAL_SIZE_X$u) {
        const uint base = ow * STRIDE_W + oz * STRIDE_Z + oy * STRIDE_Y;
        float value = 0.0;
        for (uint iw = 0u; iw < AXIS_W; ++iw)
        for (uint iz = 0u; iz < AXIS_Z; ++iz)
        for (uint iy = 0u; iy < AXIS_Y; ++iy) {
            const uint row = base + iw * STRIDE_W + iz * STRIDE_Z + iy * STRIDE_Y;
            for (uint ix = lane; ix < AXIS_X; ix += WG) {
                const float v = float(src.data[row + ix]);
                value += v * v;
            }
        }
#define REDUCE_ACCUMULATOR value
#define REDUCE_COMBINATOR 0
#define REDUCE_OUTPUT value = inversesqrt(value / float(AXIS_X * AXIS_Y * AXIS_Z * AXIS_W) + p.epsilon);
#define REDUCE_BROADCAST
$SUBGROUP_REDUCE$
#undef REDUCE_ACCUMULATOR
#undef REDUCE_COMBINATOR
#undef REDUCE_OUTPUT
#undef REDUCE_BROADCAST
        for (uint iw = 0u; iw < AXIS_W; ++iw)
        for (uint iz = 0u; iz < AXIS_Z; ++iz)
        for (uint iy = 0u; iy < AXIS_Y; ++iy) {
            const uint row = base + iw * STRIDE_W + iz * STRIDE_Z + iy * STRIDE_Y;
            for (uint ix = lane; ix < AXIS_X; ix += WG)
                dst.data[row + ix] = $FLOAT$(float(src.data[row + ix]) * value);
        }
    }
}
