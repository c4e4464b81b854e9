#version 450
$EXTENSION$
// Square tiles of the plane of the source's innermost axis (inner x, contiguous in the
// source) and the destination's innermost axis (inner y, contiguous in the
// destination); one work group copies one tile of one outer block at a time. With
// USE_SHARED the tile is staged in shared memory and written back transposed, so that
// the writes are contiguous too. Invocations past the edge of a partial tile are
// clamped onto its last row or column and store the same value again; every
// invocation of a group runs the same iterations, so the barriers are uniform.
#define OUTER_DIM_EQ_ONE $OUTER_DIM_EQ_ONE$
#define USE_SHARED $USE_SHARED$
#define LOCAL_SIZE_X $LOCAL_SIZE_X$
#define LOCAL_SIZE_Y $LOCAL_SIZE_Y$
layout(push_constant) uniform parameter {
    uint block_unit; uint outer_size_x; uint outer_size_y; uint inner_size_x; uint inner_size_y;
    uint outer_src_stride_x; uint outer_src_stride_y; uint inner_src_stride_y;
    uint outer_dst_stride_x; uint outer_dst_stride_y; uint inner_dst_stride_x;
    uint outer_blocks; uint inner_blocks;
} p;
$BUFFERS$
layout(local_size_x = LOCAL_SIZE_X, local_size_y = LOCAL_SIZE_Y) in;
void dst_setter(uint index, $FLOAT$ value) {
$DST_SETTER$
}
$FLOAT$ src_getter(uint index) {
$SRC_GETTER$
}
#if USE_SHARED
shared $FLOAT$ s[LOCAL_SIZE_Y][LOCAL_SIZE_X + 1];
#endif
void main() {
    const uint lx = gl_LocalInvocationID.x;
    const uint ly = gl_LocalInvocationID.y;
    const uint blocks_x = (p.inner_size_x + p.block_unit - 1u) / p.block_unit;
    for (uint yid = gl_WorkGroupID.y; yid < p.outer_blocks; yid += gl_NumWorkGroups.y) {
#if OUTER_DIM_EQ_ONE
        const uint outer_x = yid;
        const uint outer_y = 0u;
#else
        const uint outer_x = yid % p.outer_size_x;
        const uint outer_y = yid / p.outer_size_x;
#endif
        const uint src_offset = p.outer_src_stride_x * outer_x + p.outer_src_stride_y * outer_y;
        const uint dst_offset = p.outer_dst_stride_x * outer_x + p.outer_dst_stride_y * outer_y;
        for (uint xid = gl_WorkGroupID.x; xid < p.inner_blocks; xid += gl_NumWorkGroups.x) {
            const uint bx = xid % blocks_x;
            const uint by = xid / blocks_x;
            const uint xpos = min(p.inner_size_x - 1u, bx * p.block_unit + lx);
            const uint ypos = min(p.inner_size_y - 1u, by * p.block_unit + ly);
            const uint spos = xpos + ypos * p.inner_src_stride_y + src_offset;
#if USE_SHARED
            const uint xdpos = min(p.inner_size_x - 1u, bx * p.block_unit + ly);
            const uint ydpos = min(p.inner_size_y - 1u, by * p.block_unit + lx);
            s[ly][lx] = src_getter(spos);
            barrier();
            dst_setter(xdpos * p.inner_dst_stride_x + ydpos + dst_offset, s[lx][ly]);
            barrier();
#else
            dst_setter(xpos * p.inner_dst_stride_x + ypos + dst_offset, src_getter(spos));
#endif
        }
    }
}
