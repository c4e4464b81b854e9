#version 450
$EXTENSION$
#define HAS_C $HAS_C$
#define TRANS_A $TRANS_A$
#define TRANS_B $TRANS_B$
#define WG $WORK_GROUP_SIZE$u
#define TB $TILE$u
#define WB (WG * TB)
#define KWB 16u
#define ROW (WB + 1u)
layout(local_size_x = $WORK_GROUP_SIZE$, local_size_y = $WORK_GROUP_SIZE$) in;
$GEMM_BINDINGS$
layout(push_constant) uniform Block2dArguments {
    uint m, n, k, aZ, aW, bZ, bW, dstZ, numMBlocks, numNBlocks, totalX, cRowStep, cColumnStep;
    float alpha, beta;
} args;
shared float awb[KWB * ROW];
shared float bwb[KWB * ROW];

void main() {
    const uint tx = gl_LocalInvocationID.x, ty = gl_LocalInvocationID.y;
    const uint tid = tx + ty * WG;
    for (uint gid = gl_WorkGroupID.x; gid < args.totalX; gid += gl_NumWorkGroups.x) {
        const uint n0 = (gid % args.numNBlocks) * WB;
        const uint rest = gid / args.numNBlocks;
        const uint m0 = (rest % args.numMBlocks) * WB;
        const uint slice = rest / args.numMBlocks;
        const uint zi = slice % args.dstZ, wi = slice / args.dstZ;
        const uint aBase =
            ((args.aW == 1u ? 0u : wi) * args.aZ + (args.aZ == 1u ? 0u : zi)) * args.m * args.k;
        const uint bBase =
            ((args.bW == 1u ? 0u : wi) * args.bZ + (args.bZ == 1u ? 0u : zi)) * args.k * args.n;
        float acc[TB][TB];
        for (uint i = 0u; i < TB; ++i)
            for (uint j = 0u; j < TB; ++j) acc[i][j] = 0.0;
        for (uint kb = 0u; kb < args.k; kb += KWB) {
            // Neighbouring invocations read neighbouring elements of each operand.
            for (uint e = tid; e < WB * KWB; e += WG * WG) {
#if TRANS_A
                const uint mm = e % WB, kk = e / WB;
#else
                const uint kk = e % KWB, mm = e / KWB;
#endif
                const uint gm = m0 + mm, gk = kb + kk;
                float v = 0.0;
#if TRANS_A
                if (gm < args.m && gk < args.k) v = float(opA.data[aBase + gk * args.m + gm]);
#else
                if (gm < args.m && gk < args.k) v = float(opA.data[aBase + gm * args.k + gk]);
#endif
                awb[mm + kk * ROW] = v;
            }
            for (uint e = tid; e < WB * KWB; e += WG * WG) {
#if TRANS_B
                const uint kk = e % KWB, nn = e / KWB;
#else
                const uint nn = e % WB, kk = e / WB;
#endif
                const uint gn = n0 + nn, gk = kb + kk;
                float v = 0.0;
#if TRANS_B
                if (gn < args.n && gk < args.k) v = float(opB.data[bBase + gn * args.k + gk]);
#else
                if (gn < args.n && gk < args.k) v = float(opB.data[bBase + gk * args.n + gn]);
#endif
                bwb[nn + kk * ROW] = v;
            }
            barrier();
            for (uint kk = 0u; kk < KWB; ++kk) {
                float av[TB], bv[TB];
                for (uint i = 0u; i < TB; ++i) av[i] = awb[tx * TB + i + kk * ROW];
                for (uint j = 0u; j < TB; ++j) bv[j] = bwb[ty * TB + j + kk * ROW];
                for (uint i = 0u; i < TB; ++i)
                    for (uint j = 0u; j < TB; ++j) acc[i][j] += av[i] * bv[j];
            }
            barrier();
        }
        const uint dBase = slice * args.m * args.n;
        for (uint i = 0u; i < TB; ++i) {
            const uint m = m0 + tx * TB + i;
            if (m >= args.m) break;
            for (uint j = 0u; j < TB; ++j) {
                const uint n = n0 + ty * TB + j;
                if (n >= args.n) break;
                float v = acc[i][j] * args.alpha;
#if HAS_C
                v += args.beta * float(opC.data[m * args.cRowStep + n * args.cColumnStep]);
#endif
                dst.data[dBase + m * args.n + n] = $FLOAT$(v);
            }
        }
    }
}
