#version 450
$EXTENSION$
// A transpose of src_y rows of src_x values per slice into rows of dst_x values (the
// k-major operands of the pointwise convolution's product and of the Adreno GEMM):
// square work groups; work-group x walks the source rows and destination columns, y
// the source columns and destination rows, z the slice. With the clip flags, values
// past the source's rows or columns are stored as zeros and nothing past dst_x or
// dst_y is written. Sizes travel as push constants, so one pipeline serves every
// handle with the same tile and flags.
#define WORK_GROUP_SIZE $WORK_GROUP_SIZE$
#define NEED_DISPATCH_X_LOOP $NEED_DISPATCH_X_LOOP$
#define NEED_DISPATCH_Y_LOOP $NEED_DISPATCH_Y_LOOP$
#define NEED_DISPATCH_Z_LOOP $NEED_DISPATCH_Z_LOOP$
#define NEED_CLIP_X $NEED_CLIP_X$
#define NEED_CLIP_Y $NEED_CLIP_Y$

layout(push_constant) uniform parameter {
    uint total_x; uint total_y; uint total_z; uint src_x; uint src_y; uint dst_x; uint dst_y;
    uint src_offset_x; uint src_offset_y; uint src_offset_z;
    uint dst_offset_x; uint dst_offset_y; uint dst_offset_z; uint src_align_adj_offset;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = WORK_GROUP_SIZE, local_size_y = WORK_GROUP_SIZE) in;

void copy(uint gidx, uint gidy, uint sz, uint dz) {
    const uint tidx = gl_LocalInvocationID.x;
    const uint tidy = gl_LocalInvocationID.y;
    const uint sx = p.src_offset_x + gidy * WORK_GROUP_SIZE + tidy;
    const uint dy = p.dst_offset_y + gidy * WORK_GROUP_SIZE + tidy;
    const uint sy = p.src_offset_y + gidx * WORK_GROUP_SIZE + tidx;
    const uint dx = p.dst_offset_x + gidx * WORK_GROUP_SIZE + tidx;
    const uint spos = (sz * p.src_y + min(sy, p.src_y - 1u)) * p.src_x + min(sx, p.src_x - 1u) +
                      p.src_align_adj_offset;
    const uint dpos = (dz * p.dst_y + dy) * p.dst_x + dx;
#if NEED_CLIP_X && NEED_CLIP_Y
    const $FLOAT$ value = sx < p.src_x && sy < p.src_y ? src.data[spos] : $FLOAT$(0.0);
    if (dy < p.dst_y && dx < p.dst_x) dst.data[dpos] = value;
#elif NEED_CLIP_X
    const $FLOAT$ value = sy < p.src_y ? src.data[spos] : $FLOAT$(0.0);
    if (dx < p.dst_x) dst.data[dpos] = value;
#elif NEED_CLIP_Y
    const $FLOAT$ value = sx < p.src_x ? src.data[spos] : $FLOAT$(0.0);
    if (dy < p.dst_y) dst.data[dpos] = value;
#else
    dst.data[dpos] = src.data[spos];
#endif
}

void main() {
#if NEED_DISPATCH_Z_LOOP
    for (uint gidz = gl_WorkGroupID.z; gidz < p.total_z; gidz += gl_NumWorkGroups.z) {
        const uint sz = p.src_offset_z + min(gidz, p.total_z - 1u);
#else
    {
        const uint gidz = gl_WorkGroupID.z;
        const uint sz = p.src_offset_z + gidz;
#endif
        const uint dz = p.dst_offset_z + gidz;
#if NEED_DISPATCH_Y_LOOP
        for (uint gidy = gl_WorkGroupID.y; gidy < p.total_y; gidy += gl_NumWorkGroups.y) {
#else
        {
            const uint gidy = gl_WorkGroupID.y;
#endif
#if NEED_DISPATCH_X_LOOP
            for (uint gidx = gl_WorkGroupID.x; gidx < p.total_x; gidx += gl_NumWorkGroups.x)
                copy(gidx, gidy, sz, dz);
#else
            copy(gl_WorkGroupID.x, gidy, sz, dz);
#endif
        }
    }
}
