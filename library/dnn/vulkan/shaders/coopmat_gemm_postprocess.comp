#version 450
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
// Cooperative-matrix GEMM: the FP32 result cropped to the output (the padding rows and
// columns skipped), plus beta * C broadcast from a two-dimensional C (indices clamped to
// its last row and column), converted to the output's storage type.
layout(push_constant) uniform parameter {
    uint total_xy, total_zw, dst_x, src_x, src_y, c_x, c_y;
    float beta;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { float data[]; } src;
#define HAS_C $HAS_C$
#if HAS_C
layout(std430, binding = 2) readonly buffer C { $FLOAT$ data[]; } c;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define NEED_DISPATCH_X_LOOP $NEED_DISPATCH_X_LOOP$
#define NEED_DISPATCH_Y_LOOP $NEED_DISPATCH_Y_LOOP$
#define C_X_EQ_ONE $C_X_EQ_ONE$
#define C_Y_EQ_ONE $C_Y_EQ_ONE$
#define IS_INPLACE $IS_INPLACE$
#define BETA_NOT_EQ_ONE $BETA_NOT_EQ_ONE$

void main() {
#if NEED_DISPATCH_Y_LOOP
    for (uint zw = gl_WorkGroupID.y; zw < p.total_zw; zw += gl_NumWorkGroups.y)
#else
    const uint zw = gl_WorkGroupID.y;
#endif
    {
#if NEED_DISPATCH_X_LOOP
        for (uint xy = gl_GlobalInvocationID.x; xy < p.total_xy;
             xy += gl_NumWorkGroups.x * $WORK_GROUP_SIZE$u)
#else
        const uint xy = gl_GlobalInvocationID.x;
        if (xy < p.total_xy)
#endif
        {
            const uint oy = xy / p.dst_x, ox = xy - oy * p.dst_x;
            float v = src.data[zw * p.src_y * p.src_x + oy * p.src_x + ox];
#if HAS_C
#if C_X_EQ_ONE && C_Y_EQ_ONE
            const float cv = float(c.data[0]);
#elif C_Y_EQ_ONE
            const float cv = float(c.data[min(ox, p.c_x - 1u)]);
#elif C_X_EQ_ONE
            const float cv = float(c.data[min(oy, p.c_y - 1u)]);
#else
            const float cv = float(c.data[min(oy, p.c_y - 1u) * p.c_x + min(ox, p.c_x - 1u)]);
#endif
#if BETA_NOT_EQ_ONE
            v += p.beta * cv;
#else
            v += cv;
#endif
#endif
            dst.data[zw * p.total_xy + xy] = $FLOAT$(v);
        }
    }
}
