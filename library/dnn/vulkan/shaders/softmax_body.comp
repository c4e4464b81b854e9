#version 450
$EXTENSION$
layout(push_constant) uniform parameter {
    uint total_size; uint global_size; uint inner_size; uint target_size; uint align_adj_offset;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Prm { $FLOAT$ data[]; } prm;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.total_size; t += p.global_size) {
        const uint g = t % p.inner_size + (t / (p.target_size * p.inner_size)) * p.inner_size;
        const float v = float(src.data[t + p.align_adj_offset]) - float(prm.data[2 * g]);
#if $SOFTMAX_MODE$ == 0
        const float inverse = float(prm.data[2 * g + 1]);
        dst.data[t + p.align_adj_offset] =
            $FLOAT$(inverse == 0.0 ? 1.0 / float(p.target_size) : exp(v) * inverse);
#else
        dst.data[t + p.align_adj_offset] = $FLOAT$(v + log(float(prm.data[2 * g + 1])));
#endif
    }
}
