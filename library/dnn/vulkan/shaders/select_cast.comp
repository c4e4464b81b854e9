#version 450
$EXTENSION$
layout(push_constant) uniform parameter
{
    uint n;
} p;
layout(std430, binding = 0) buffer Dst { $FLOAT$ data[]; } dst;
#if !$IS_INPLACE$
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$FLOAT$ conv_data($FLOAT$ value) { $CONVERSION$ }
void main() {
    const uint n = p.n;
#if $NEED_DISPATCH_LOOP$
    for (uint tid = gl_GlobalInvocationID.x; tid < n; tid += gl_NumWorkGroups.x * $WORK_GROUP_SIZE$) {
#else
    uint tid = gl_GlobalInvocationID.x;
    if (tid < n) {
#endif
$BODY$
    }
}
