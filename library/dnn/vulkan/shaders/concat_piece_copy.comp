#version 450
$EXTENSION$
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint piece_inner_size; uint whole_inner_size; uint offset;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    for (uint tid = gl_GlobalInvocationID.x; tid < p.n; tid += p.global_size) {
        const uint outer = tid / p.piece_inner_size;
        const uint whole = outer * p.whole_inner_size + p.offset + (tid - outer * p.piece_inner_size);
#if $TO_WHOLE$
        dst.data[whole] = src.data[tid];
#else
        dst.data[tid] = src.data[whole];
#endif
    }
}
