#version 450
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
// Cooperative-matrix GEMM: one operand copied into a zero-padded FP16 buffer of
// dst_x columns per row, batch by batch (padded K contributes nothing to the product).
layout(push_constant) uniform parameter {
    uint total_xy, total_zw, dst_x, src_x, src_y;
} p;
layout(std430, binding = 0) writeonly buffer Dst { float16_t data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define NEED_DISPATCH_X_LOOP $NEED_DISPATCH_X_LOOP$
#define NEED_DISPATCH_Y_LOOP $NEED_DISPATCH_Y_LOOP$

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
            float16_t v = float16_t(0.0);
            if (ox < p.src_x && oy < p.src_y)
                v = float16_t(src.data[zw * p.src_y * p.src_x + oy * p.src_x + ox]);
            dst.data[zw * p.total_xy + xy] = v;
        }
    }
}
