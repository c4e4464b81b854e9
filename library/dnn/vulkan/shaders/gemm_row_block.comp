#version 450
$EXTENSION$
// One work group: MB rows times 16 columns of one batch slice; invocation tid owns
// row mb * MB + tid. B comes through a shared array of 4-element k vectors.
#define MB $M_BLOCK_SIZE$u
#define K4 (MB / 16u)
#define TRANS_A $TRANS_A$
#define TRANS_B $TRANS_B$
#define HAS_C $HAS_C$
layout(local_size_x = $M_BLOCK_SIZE$) in;
$GEMM_BINDINGS$// Sizes, batch axes and the scalars; C(m, n) is C[m * cRowStep + n * cColumnStep].
layout(push_constant) uniform GemmArguments {
    uint m, n, k, aZ, aW, bZ, bW, dstZ, dstW, numNBlocks, totalX, cRowStep, cColumnStep;
    float alpha, beta;
} args;
shared vec4 sb[MB];

float loadA(uint base, uint m, uint k) {
    if (m >= args.m || k >= args.k) return 0.0;
#if TRANS_A
    return float(opA.data[base + k * args.m + m]);
#else
    return float(opA.data[base + m * args.k + k]);
#endif
}

float loadB(uint base, uint k, uint n) {
    if (k >= args.k || n >= args.n) return 0.0;
#if TRANS_B
    return float(opB.data[base + n * args.k + k]);
#else
    return float(opB.data[base + k * args.n + n]);
#endif
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    for (uint wi = gl_WorkGroupID.z; wi < args.dstW; wi += gl_NumWorkGroups.z) {
    for (uint zi = gl_WorkGroupID.y; zi < args.dstZ; zi += gl_NumWorkGroups.y) {
    for (uint gi = gl_WorkGroupID.x; gi < args.totalX; gi += gl_NumWorkGroups.x) {
        const uint aSlice = (args.aW == 1u ? 0u : wi) * args.aZ + (args.aZ == 1u ? 0u : zi);
        const uint bSlice = (args.bW == 1u ? 0u : wi) * args.bZ + (args.bZ == 1u ? 0u : zi);
        const uint aBase = aSlice * (args.m * args.k);
        const uint bBase = bSlice * (args.k * args.n);
        const uint dBase = (wi * args.dstZ + zi) * (args.m * args.n);
        const uint m = (gi / args.numNBlocks) * MB + tid;
        const uint n0 = (gi % args.numNBlocks) * 16u;
        float acc[16];
        for (uint i = 0u; i < 16u; ++i) acc[i] = 0.0;
        for (uint kb = 0u; kb < args.k; kb += 4u * K4) {
            const uint kk = kb + 4u * (tid / 16u);
            const uint nn = n0 + tid % 16u;
            sb[tid] = vec4(loadB(bBase, kk, nn), loadB(bBase, kk + 1u, nn),
                           loadB(bBase, kk + 2u, nn), loadB(bBase, kk + 3u, nn));
            barrier();
            for (uint ki = 0u; ki < K4; ++ki) {
                const uint k0 = kb + 4u * ki;
                const vec4 av = vec4(loadA(aBase, m, k0), loadA(aBase, m, k0 + 1u),
                                     loadA(aBase, m, k0 + 2u), loadA(aBase, m, k0 + 3u));
                for (uint i = 0u; i < 16u; ++i) acc[i] += dot(av, sb[i + 16u * ki]);
            }
            barrier();
        }
        if (m < args.m) {
            for (uint i = 0u; i < 16u; ++i) {
                const uint n = n0 + i;
                if (n >= args.n) break;
                float v = acc[i] * args.alpha;
#if HAS_C
                v += args.beta * float(opC.data[m * args.cRowStep + n * args.cColumnStep]);
#endif
                dst.data[dBase + m * args.n + n] = $FLOAT$(v);
            }
        }
    }
    }
    }
}
