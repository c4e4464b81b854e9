#version 450
$EXTENSION$
#define HAS_C $HAS_C$
// Later chunks of k add to dst.
#define GEMM_DST_IN_PLACE $IN_PLACE$
#define WG $WORK_GROUP_SIZE$u
#define LANES (WG / 32u)
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$GEMM_BINDINGS$
layout(push_constant) uniform GemvTArguments {
    uint n, k, kBlock, totalX, numNBlocks, aZ, aW, bZ, bW, dstZ, cColumnStep;
    // A chunk's element offsets within its windows.
    uint aAdjust, bAdjust, dstAdjust, cOffset;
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
            ((args.aW == 1u ? 0u : wi) * args.aZ + (args.aZ == 1u ? 0u : zi)) * args.k +
            args.aAdjust;
        const uint bBase =
            ((args.bW == 1u ? 0u : wi) * args.bZ + (args.bZ == 1u ? 0u : zi)) * args.k * args.n +
            args.bAdjust;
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
            const uint di = slice * args.n + ni + args.dstAdjust;
#if GEMM_DST_IN_PLACE
            v += float(dst.data[di]);
#elif HAS_C
            v += args.beta * float(opC.data[ni * args.cColumnStep + args.cOffset]);
#endif
            dst.data[di] = $FLOAT$(v);
        }
        barrier();  // wbuf is reused by the next block
    }
}
