#version 450
$EXTENSION$
#if $IS_INPLACE$
layout(std430, binding = 0) buffer Dst {
    FLOAT_T data[];
} dst;
#else
layout(std430, binding = 0) writeonly buffer Dst {
    FLOAT_T data[];
} dst;
layout(std430, binding = 1) readonly buffer Src {
    FLOAT_T data[];
} src;
#endif
$ACTIVATION_LAYOUTS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$; tid += $GLOBAL_SIZE$) {
#else
    uint tid = gl_GlobalInvocationID.x;
    if (tid < $N$) {
#endif
#if $IS_INPLACE$
        FLOAT_T value = dst.data[tid];
#else
        FLOAT_T value = src.data[tid];
#endif
#if $ACTIVATION_WITH_POS$
#if $DST_X$ != 1
        const uint ox =  tid % $DST_X$;
#else
        const uint ox = 0;
#endif
#if $DST_Y$ != 1
        const uint oy = (tid / $DST_X$) % $DST_Y$;
#else
        const uint oy = 0;
#endif
#if $DST_Z$ != 1
        const uint oz = (tid / ($DST_X$ * $DST_Y$)) % $DST_Z$;
#else
        const uint oz = 0;
#endif
#if $DST_W$ != 1
        const uint ow =  tid / ($DST_X$ * $DST_Y$ * $DST_Z$);
#else
        const uint ow = 0;
#endif
#endif
        $ACTIVATION$
        dst.data[tid] = value;
    }
}
