#version 450
$EXTENSION$
// Root-mean-square normalization with a kept innermost group (or nothing reduced): each
// invocation takes kept positions (ox, oy, oz) for every ow, sums the squares of their
// reduced elements itself, and scales them by 1 / sqrt(mean + epsilon). Positions past
// the dispatched grid are taken in steps of the grid.
layout(push_constant) uniform parameter { float epsilon; } p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE_X$, local_size_y = $WORK_GROUP_SIZE_Y$,
       local_size_z = $WORK_GROUP_SIZE_Z$) in;

#define DST_X $DST_SHAPE_X$u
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
    const uvec3 grid = uvec3($GLOBAL_SIZE_X$u, $GLOBAL_SIZE_Y$u, $GLOBAL_SIZE_Z$u) * gl_WorkGroupSize;
    const float count = float(AXIS_X * AXIS_Y * AXIS_Z * AXIS_W);
    for (uint ow = 0u; ow < DST_W; ++ow)
    for (uint oz = gl_GlobalInvocationID.z; oz < DST_Z; oz += grid.z)
    for (uint oy = gl_GlobalInvocationID.y; oy < DST_Y; oy += grid.y)
    for (uint ox = gl_GlobalInvocationID.x; ox < DST_X; ox += grid.x) {
        const uint base = ow * STRIDE_W + oz * STRIDE_Z + oy * STRIDE_Y + ox;
        float value = 0.0;
        for (uint iw = 0u; iw < AXIS_W; ++iw)
        for (uint iz = 0u; iz < AXIS_Z; ++iz)
        for (uint iy = 0u; iy < AXIS_Y; ++iy)
        for (uint ix = 0u; ix < AXIS_X; ++ix) {
            const float v = float(src.data[base + iw * STRIDE_W + iz * STRIDE_Z + iy * STRIDE_Y + ix]);
            value += v * v;
        }
        value = inversesqrt(value / count + p.epsilon);
        for (uint iw = 0u; iw < AXIS_W; ++iw)
        for (uint iz = 0u; iz < AXIS_Z; ++iz)
        for (uint iy = 0u; iy < AXIS_Y; ++iy)
        for (uint ix = 0u; ix < AXIS_X; ++ix) {
            const uint i = base + iw * STRIDE_W + iz * STRIDE_Z + iy * STRIDE_Y + ix;
            dst.data[i] = $FLOAT$(float(src.data[i]) * value);
        }
    }
}
