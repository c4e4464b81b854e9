#version 450
$EXTENSION$
// Depthwise weights (one kernel of kW x kH taps per channel) regrouped by four
// channels: vector g * taps + k holds tap k of channels 4g .. 4g + 3, 0 for channels
// past the last.
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define TAPS ($DST_X$ * $DST_Y$ * $DST_Z$)

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u) {
#else
    const uint tid = gl_GlobalInvocationID.x;
    if (tid < $N$u) {
#endif
        const uint owl = tid % 4u;
        const uint oxyz = (tid / 4u) % uint(TAPS);
        const uint owh = (tid / 4u) / uint(TAPS);
        if (oxyz >= uint($DST_X$ * $DST_Y$ * $SRC_Z$) || owh * 4u + owl >= uint($SRC_W$))
            dst.data[tid] = $FLOAT$(0.0);
        else
            dst.data[tid] = src.data[(owh * 4u + owl) * uint($SRC_Z$ * $DST_Y$ * $DST_X$) + oxyz];
    }
}
