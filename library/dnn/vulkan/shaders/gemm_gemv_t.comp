#version 450
$EXTENSION$
#define HAS_C $HAS_C$
#define WG $WORK_GROUP_SIZE$u
#define LANES (WG / 32u)
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$GEMM_BINDINGS$
layout(push_constant) uniform GemvTArguments {
    uint n, k, kBlock, totalX, numNBlocks, aZ, aW, bZ, bW, dstZ, cColumnStep;
    float alpha, beta;
} args;
shared float wbuf[WG];

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint lane = tid / 32u;
    for (uint g = gl_WorkGroupID.x; g < args.totalX; g += gl_NumWorkGroups.x) {
        const uint ni = (g % args.numNBlocks) * 32u + tid % 32u;
        const uint slice = g / args.numNBlocks;
        const uint zi = slice % args.dstZ, wi = slice / args.dstZ;
        const uint aBase =
            ((args.aW == 1u ? 0u : wi) * args.aZ + (args.aZ == 1u ? 0u : zi)) * args.k;
        const uint bBase =
            ((args.bW == 1u ? 0u : wi) * args.bZ + (args.bZ == 1u ? 0u : zi)) * args.k * args.n;
        float d = 0.0;
        if (ni < args.n) {
            const uint kEnd = min(args.k, (lane + 1u) * args.kBlock);
            for (uint kk = lane * args.kBlock; kk < kEnd; ++kk)
                d += float(opA.data[aBase + kk]) * float(opB.data[bBase + kk * args.n + ni]);
        }
        wbuf[tid] = d;
        for (uint len = LANES; len > 1u;) {
            const uint upper = (len + 1u) / 2u;
            barrier();
            if (lane + upper < len) wbuf[tid] += wbuf[tid + upper * 32u];
            len = upper;
        }
        barrier();
        if (lane == 0u && ni < args.n) {
            float v = wbuf[tid] * args.alpha;
#if HAS_C
            v += args.beta * float(opC.data[ni * args.cColumnStep]);
#endif
            dst.data[slice * args.n + ni] = $FLOAT$(v);
        }
        barrier();  // wbuf is reused by the next block
    }
}
