#version 450
$EXTENSION$
#if $USE_SUBGROUP$
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
// Layer and instance normalization: each work group takes rows gid, gid + groups, ... of
// normalize_size elements; sum and sum of squares in one pass, of the elements less
// the row's first one (so that a large mean with a small spread keeps its variance),
// the variance clamped at 0 against rounding below zero, then
// Y = Scale * (X - mean) * inversesqrt(variance + epsilon) (+ Bias), X - mean taken as
// (X - first) - (mean - first), with Scale and
// Bias indexed by the position in the row, or with SCALE_PER_ROW by the row's channel
// gid % channels (instance normalization).
layout(push_constant) uniform parameter {
    uint mean_size; uint normalize_size; float epsilon; uint channels;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Scale { $FLOAT$ data[]; } scale;
#if $HAS_BIAS$
layout(std430, binding = $BIAS_BINDING$) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
#if $OUTPUT_MEAN$
layout(std430, binding = $MEAN_BINDING$) writeonly buffer Mean { $FLOAT$ data[]; } mean_out;
#endif
#if $OUTPUT_INV_STD_DEV$
layout(std430, binding = $INV_STD_DEV_BINDING$) writeonly buffer InvStdDev { $FLOAT$ data[]; } inv_out;
#endif
#define WG $WORK_GROUP_SIZE$u
layout(local_size_x = $WORK_GROUP_SIZE$) in;
shared float wbuf[WG];

// The sum of `v` over the work group, for every invocation.
float groupSum(float v) {
    const uint tid = gl_LocalInvocationID.x;
#if $USE_SUBGROUP$
    // Subgroup sums, then sums of those by the first subgroups until one is left; the
    // partial sums are read by subgroup lane, whatever invocations a subgroup holds.
    const uint lane = gl_SubgroupID * gl_SubgroupSize + gl_SubgroupInvocationID;
    barrier();
    const float s = subgroupAdd(v);
    if (subgroupElect()) wbuf[gl_SubgroupID] = s;
    for (uint len = gl_NumSubgroups; len > 1u;) {
        barrier();
        const float t = lane < len ? wbuf[lane] : 0.0;
        barrier();
        const float r = subgroupAdd(t);
        if (subgroupElect()) wbuf[gl_SubgroupID] = r;
        len = (len + gl_SubgroupSize - 1u) / gl_SubgroupSize;
    }
#else
    barrier();
    wbuf[tid] = v;
    for (uint len = WG; len > 1u;) {
        const uint next = (len + 1u) / 2u;
        barrier();
        if (tid + next < len) wbuf[tid] += wbuf[tid + next];
        len = next;
    }
#endif
    barrier();
    return wbuf[0];
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint n = p.normalize_size;
    for (uint gid = gl_WorkGroupID.x; gid < p.mean_size; gid += gl_NumWorkGroups.x) {
        const uint offset = gid * n;
        const float shift = float(src.data[offset]);
        float sum = 0.0, squares = 0.0;
        for (uint i = tid; i < n; i += WG) {
            const float x = float(src.data[offset + i]) - shift;
            sum += x;
            squares += x * x;
        }
        const float shifted = groupSum(sum) / float(n);
        const float variance = max(groupSum(squares) / float(n) - shifted * shifted, 0.0);
        const float mean = shift + shifted;
        const float r = inversesqrt(variance + p.epsilon);
#if $OUTPUT_MEAN$
        if (tid == 0u) mean_out.data[gid] = $FLOAT$(mean);
#endif
#if $OUTPUT_INV_STD_DEV$
        if (tid == 0u) inv_out.data[gid] = $FLOAT$(r);
#endif
        for (uint i = tid; i < n; i += WG) {
#if $SCALE_PER_ROW$
            const uint k = gid % p.channels;
#else
            const uint k = i;
#endif
            float y = float(scale.data[k]) * ((float(src.data[offset + i]) - shift) - shifted) * r;
#if $HAS_BIAS$
            y += float(bias.data[k]);
#endif
            dst.data[offset + i] = $FLOAT$(y);
        }
    }
}
