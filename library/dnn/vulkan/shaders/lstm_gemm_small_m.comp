#version 450
$EXTENSION$
#if $USE_SUBGROUP$
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#endif
// One gate product of an LSTM step for a batch below 16: dst[m][n] = sum over k of
// A[a_offset + m * K + k] * B[b_offset + n * K + k], one work group per output element
// (M x N of them, looped past the dispatch), the K products spread over the group and
// summed by subgroup arithmetic or by halving a shared array. Float accumulation.
layout(push_constant) uniform parameter {
    uint m; uint n; uint k; uint a_offset; uint b_offset;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer A { $FLOAT$ data[]; } a;
layout(std430, binding = 2) readonly buffer B { $FLOAT$ data[]; } b;
#define WG $WORK_GROUP_SIZE$u
layout(local_size_x = $WORK_GROUP_SIZE$) in;
shared float partial[WG];

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint total = p.m * p.n;
    for (uint gid = gl_WorkGroupID.x; gid < total; gid += gl_NumWorkGroups.x) {
        const uint col = gid % p.n, row = gid / p.n;
        float d = 0.0;
        for (uint kk = tid; kk < p.k; kk += WG)
            d += float(a.data[p.a_offset + row * p.k + kk]) * float(b.data[p.b_offset + col * p.k + kk]);
#if $USE_SUBGROUP$
        // Subgroup sums, then sums of those by the first subgroups until one is left;
        // the partial sums are read by subgroup lane.
        const uint lane = gl_SubgroupID * gl_SubgroupSize + gl_SubgroupInvocationID;
        float s = subgroupAdd(d);
        if (gl_SubgroupInvocationID == 0u) partial[gl_SubgroupID] = s;
        uint len = gl_NumSubgroups;
        while (len > 1u) {
            barrier();
            const float v = lane < len ? partial[lane] : 0.0;
            barrier();
            s = subgroupAdd(v);
            if (gl_SubgroupInvocationID == 0u) partial[gl_SubgroupID] = s;
            len = (len + gl_SubgroupSize - 1u) / gl_SubgroupSize;
        }
        barrier();
#else
        partial[tid] = d;
        for (uint len = WG; len > 1u;) {
            const uint next = (len + 1u) / 2u;
            barrier();
            if (tid + next < len) partial[tid] += partial[tid + next];
            len = next;
        }
        barrier();
#endif
        if (tid == 0u) dst.data[row * p.n + col] = $FLOAT$(partial[0]);
        barrier();
    }
}
