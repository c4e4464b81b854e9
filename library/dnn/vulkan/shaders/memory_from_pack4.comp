
#version 450
$EXTENSION$

layout(std430, binding = 0) writeonly buffer Dst
{
    $FLOAT$ data[];
} dst;
layout(std430, binding = 1) readonly buffer Src
{
    $FLOAT4$ data[];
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
        $FLOAT4$ value4 = src.data[tid];
        uint ixy =  tid % ($SRC_X$ * $SRC_Y$);
        uint iz  = (tid / ($SRC_X$ * $SRC_Y$)) % $SRC_Z$;
        uint iw  = (tid / ($SRC_X$ * $SRC_Y$)) / $SRC_Z$;
        dst.data[iw * $DST_Z$ * $SRC_Y$ * $SRC_X$ + (iz * 4 + 0) * $SRC_Y$ * $SRC_X$ + ixy] = value4.x;
        if (iz * 4 + 1 < $DST_Z$)
        {
            dst.data[iw * $DST_Z$ * $SRC_Y$ * $SRC_X$ + (iz * 4 + 1) * $SRC_Y$ * $SRC_X$ + ixy] = value4.y;
            if (iz * 4 + 2 < $DST_Z$)
            {
                dst.data[iw * $DST_Z$ * $SRC_Y$ * $SRC_X$ + (iz * 4 + 2) * $SRC_Y$ * $SRC_X$ + ixy] = value4.z;
                if (iz * 4 + 3 < $DST_Z$)
                {
                    dst.data[iw * $DST_Z$ * $SRC_Y$ * $SRC_X$ + (iz * 4 + 3) * $SRC_Y$ * $SRC_X$ + ixy] = value4.w;
                }
            }
        }
    }
}
