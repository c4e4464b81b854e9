
#version 450
$EXTENSION$
#define NUM_SRC $NUM_SRC$
#define WORK_GROUP_SIZE $WORK_GROUP_SIZE$
layout(push_constant) uniform parameter
{
    uint n;
    uint align_adj_offset;
} p;
$BUFFER$
layout(local_size_x = WORK_GROUP_SIZE) in;
uint align_adj_offset;
$UTIL$
void main() {
    const uint n = p.n;
    align_adj_offset = p.align_adj_offset;
#if $NEED_DISPATCH_LOOP$
    for (uint tid = gl_GlobalInvocationID.x; tid < n; tid += gl_NumWorkGroups.x * WORK_GROUP_SIZE) {
#else
    uint tid = gl_GlobalInvocationID.x;
    if (tid < n) {
#endif
$VALUE$
        dst.data[tid] = v;
    }
}
