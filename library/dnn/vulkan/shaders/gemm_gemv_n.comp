#version 450
#define USE_SUBGROUP $USE_SUBGROUP$
#if USE_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : enable
#extension GL_KHR_shader_subgroup_arithmetic : enable
#endif
$EXTENSION$
#define HAS_C $HAS_C$
#define WG $WORK_GROUP_SIZE$u
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$GEMM_BINDINGS$
layout(push_constant) uniform GemvNArguments {
    uint n, k, totalX, aZ, aW, bZ, bW, dstZ, cColumnStep;
    // A chunk's element offsets within its windows (C's when one value per column).
    uint aAdjust, bAdjust, dstAdjust, cOffset;
    float alpha, beta;
} args;
shared float wbuf[WG];

void main() {
    const uint tid = gl_LocalInvocationID.x;
    for (uint g = gl_WorkGroupID.x; g < args.totalX; g += gl_NumWorkGroups.x) {
        const uint ni = g % args.n;
        const uint slice = g / args.n;
        const uint zi = slice % args.dstZ, wi = slice / args.dstZ;
        const uint aBase =
            ((args.aW == 1u ? 0u : wi) * args.aZ + (args.aZ == 1u ? 0u : zi)) * args.k +
            args.aAdjust;
        const uint bBase =
            ((args.bW == 1u ? 0u : wi) * args.bZ + (args.bZ == 1u ? 0u : zi)) * args.k * args.n +
            ni * args.k + args.bAdjust;
        float d = 0.0;
        for (uint i = tid; i < args.k; i += WG)
            d += float(opA.data[aBase + i]) * float(opB.data[bBase + i]);
#if USE_SUBGROUP
        d = subgroupAdd(d);
        if (subgroupElect()) wbuf[gl_SubgroupID] = d;
        barrier();
        if (tid == 0u) {
            d = 0.0;
            for (uint i = 0u; i < gl_NumSubgroups; ++i) d += wbuf[i];
        }
#else
        wbuf[tid] = d;
        for (uint len = WG; len > 1u;) {
            const uint upper = (len + 1u) / 2u;
            barrier();
            if (tid + upper < len) wbuf[tid] += wbuf[tid + upper];
            len = upper;
        }
        barrier();
        d = wbuf[0];
#endif
        if (tid == 0u) {
            float v = d * args.alpha;
#if HAS_C
            v += args.beta * float(opC.data[ni * args.cColumnStep + args.cOffset]);
#endif
            dst.data[slice * args.n + ni + args.dstAdjust] = $FLOAT$(v);
        }
        barrier();  // wbuf is reused by the next output
    }
}
