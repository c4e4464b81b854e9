
#version 450
$EXTENSION$
$BUFFER$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$UTIL$
void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$; tid += $GLOBAL_SIZE$) {
#else
    uint tid = gl_GlobalInvocationID.x;
    if (tid < $N$) {
#endif
$VALUE$
        dst.data[tid] = v;
    }
}
