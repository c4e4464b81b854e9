
#version 450
$EXTENSION$

layout(std430, binding = 0) writeonly buffer Dst
{
    $FLOAT$ data[];
} dst;
layout(std430, binding = 1) readonly buffer Src
{
    $FLOAT$ data[];
} src;

layout(local_size_x = $WORK_GROUP_SIZE$) in;

void main()
{
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$; tid += $GLOBAL_SIZE$)
#else
    uint tid = gl_GlobalInvocationID.x;
    if (tid < $N$)
#endif
    {
        uint ozl  =   tid % 4;
        uint oxy  =  (tid / 4) % ($DST_X$ * $DST_Y$);
        uint ozh  = ((tid / 4) / ($DST_X$ * $DST_Y$)) % $DST_Z$;
        uint ow   = ((tid / 4) / ($DST_X$ * $DST_Y$)) / $DST_Z$;
        if (ozh * 4 + ozl >= $SRC_Z$)
        {
            dst.data[tid] = $FLOAT$(0.0);
        }
        else
        {
            dst.data[tid] = src.data[ow * $SRC_Z$ * $DST_Y$ * $DST_X$ + (ozh * 4 + ozl) * $DST_Y$ * $DST_X$ + oxy];
        }
    }
}
