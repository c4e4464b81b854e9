#version 450
$EXTENSION$
layout(push_constant) uniform parameter { uint n; uint global_size; uint c_size; uint d_size; } p;
#if $IS_INPLACE$
layout(std430, binding = 0) buffer Dst { $FLOAT$ data[]; } dst;
#define SRC dst
#else
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
#define SRC src
#endif
#if $HAS_MEAN$
layout(std430, binding = $MEAN_BINDING$) readonly buffer Mean { $FLOAT$ data[]; } mean;
#endif
layout(std430, binding = $FACTOR_BINDING$) readonly buffer Factor { $FLOAT$ data[]; } factor;
#if $HAS_BIAS$
layout(std430, binding = $BIAS_BINDING$) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    for (uint tid = gl_GlobalInvocationID.x; tid < p.n; tid += p.global_size) {
#if $C_SIZE_EQ_ZERO$
        const uint c = tid / p.d_size;
#else
        const uint c = (tid / p.d_size) % p.c_size;
#endif
        $FLOAT$ v = SRC.data[tid];
#if $HAS_MEAN$
        v = (v - mean.data[c]) * factor.data[c];
#else
        v = v * factor.data[c];
#endif
#if $HAS_BIAS$
        v = v + bias.data[c];
#endif
        dst.data[tid] = v;
    }
}
