
#version 450
$EXTENSION$
#define NUM_SRC $NUM_SRC$
#define WORK_GROUP_SIZE $WORK_GROUP_SIZE$
#define NEED_DISPATCH_X_LOOP $NEED_DISPATCH_X_LOOP$
#define NEED_DISPATCH_Y_LOOP $NEED_DISPATCH_Y_LOOP$
#define DSX_EQ_ONE $DSX_EQ_ONE$
#define DSY_EQ_ONE $DSY_EQ_ONE$
#define DSZ_EQ_ONE $DSZ_EQ_ONE$
#define DSW_EQ_ONE $DSW_EQ_ONE$
layout(push_constant) uniform parameter
{
    uvec4 src_coef0;
#if 2 <= NUM_SRC
    uvec4 src_coef1;
#endif
    uint align_adj_offset0;
#if 2 <= NUM_SRC
    uint align_adj_offset1;
#endif
    uint n;
    uint total_xy;
    uint total_zw;
    uint dst_x;
    uint dst_z;
} p;
$BUFFER$
layout(local_size_x = WORK_GROUP_SIZE) in;
uint align_adj_offset0;
uvec4 src_coef0;
#if 2 <= NUM_SRC
uint align_adj_offset1;
uvec4 src_coef1;
#endif
$UTIL$
void divMod(uint dividend, uint divisor, out uint quotient, out uint remainder)
{
    quotient = dividend / divisor;
    remainder = dividend - quotient * divisor;
}
void main() {
    const uint n = p.n;
    const uint total_xy = p.total_xy;
    const uint ds_x = p.dst_x;
    const uint ds_z = p.dst_z;
    align_adj_offset0 = p.align_adj_offset0;
    src_coef0 = p.src_coef0;
#if 2 <= NUM_SRC
    align_adj_offset1 = p.align_adj_offset1;
    src_coef1 = p.src_coef1;
#endif
#if NEED_DISPATCH_Y_LOOP
    const uint total_zw = p.total_zw;
    for (uint zw_idx = gl_WorkGroupID.y; zw_idx < total_zw; zw_idx += gl_NumWorkGroups.y) {
#else
    {
        const uint zw_idx = gl_WorkGroupID.y;
#endif
        uvec4 pos;
#if DSW_EQ_ONE
        pos.z = zw_idx;
        pos.w = 0;
#elif DSZ_EQ_ONE
        pos.z = 0;
        pos.w = zw_idx;
#else
        divMod(zw_idx, ds_z, pos.w, pos.z);
#endif
#if NEED_DISPATCH_X_LOOP
        for (uint xy_idx = gl_GlobalInvocationID.x; xy_idx < total_xy;
             xy_idx += gl_NumWorkGroups.x * WORK_GROUP_SIZE) {
#else
        const uint xy_idx = gl_GlobalInvocationID.x;
        if (xy_idx < total_xy) {
#endif
            const uint tid = zw_idx * total_xy + xy_idx;
            if (tid < n) {
#if DSY_EQ_ONE
                pos.x = xy_idx;
                pos.y = 0;
#elif DSX_EQ_ONE
                pos.x = 0;
                pos.y = xy_idx;
#else
                divMod(xy_idx, ds_x, pos.y, pos.x);
#endif
$VALUE$
                dst.data[tid] = v;
            }
        }
    }
}
