#version 450
$EXTENSION$
// Batched products dst = A^T B (+ C, or + dst in place) with the fused activation:
// an invocation keeps DY rows by DX columns in registers. A plane holds GEMM_K rows of
// A_X values (the left operand stored k-major), a B plane GEMM_K rows of B_X values.
// Rows and columns past the edges are neither read nor stored; A and B travel as
// 4-vectors when their row lengths are multiples of 4, dst when its row length is and
// the product is not in place.
#define DX 4
#define DY 8
#define WORK_GROUP_SIZE_X $WORK_GROUP_SIZE_X$
#define WORK_GROUP_SIZE_Y $WORK_GROUP_SIZE_Y$
#define BLOCK_SIZE_M (WORK_GROUP_SIZE_Y * DY)
#define BLOCK_SIZE_N (WORK_GROUP_SIZE_X * DX)
#define GEMM_M $GEMM_M$
#define GEMM_N $GEMM_N$
#define GEMM_K $GEMM_K$
#define MB ((GEMM_M + BLOCK_SIZE_M - 1) / BLOCK_SIZE_M)
#define NB ((GEMM_N + BLOCK_SIZE_N - 1) / BLOCK_SIZE_N)
#define NZ $NZ$
#define NW $NW$
#define DST_X $DST_X$
#define DST_Y $DST_Y$
#define DST_Z $DST_Z$
#define DST_W $DST_W$
#define A_X $A_X$
#define A_Z $A_Z$
#define A_W $A_W$
#define B_X $B_X$
#define B_Z $B_Z$
#define B_W $B_W$
#define C_X $C_X$
#define C_Y $C_Y$
#define C_Z $C_Z$
#define C_W $C_W$
#define IN_PLACE $IN_PLACE$
#define HAS_C $HAS_C$
#define HAS_ACTIVATION $HAS_ACTIVATION$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#define CONV_W $CONV_W$
#define VECTOR_A (A_X % 4 == 0)
#define VECTOR_B (B_X % 4 == 0)
#define VECTOR_DST (DST_X % 4 == 0 && !IN_PLACE)
#define EDGE_M (GEMM_M % BLOCK_SIZE_M != 0)
#define EDGE_N (GEMM_N % BLOCK_SIZE_N != 0)
#define ACC $ACC_TYPE$
#define ACC4 $ACC_TYPE4$

#if IN_PLACE
layout(std430, binding = 0) buffer Dst { $FLOAT$ data[]; } dst;
#elif VECTOR_DST
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
#else
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
#endif
#if VECTOR_A
layout(std430, binding = 1) readonly buffer A { $FLOAT4$ data[]; } a;
#else
layout(std430, binding = 1) readonly buffer A { $FLOAT$ data[]; } a;
#endif
#if VECTOR_B
layout(std430, binding = 2) readonly buffer B { $FLOAT4$ data[]; } b;
#else
layout(std430, binding = 2) readonly buffer B { $FLOAT$ data[]; } b;
#endif
#if HAS_C
layout(std430, binding = 3) readonly buffer C { $FLOAT$ data[]; } c;
#endif
#if HAS_ACTIVATION
$ACTIVATION_LAYOUTS$
#endif
layout(local_size_x = WORK_GROUP_SIZE_X, local_size_y = WORK_GROUP_SIZE_Y) in;

// Four consecutive rows m4 * 4 .. + 3 of row k of plane awz (vector form), or row m.
#if VECTOR_A
ACC4 load_a(uint awz, uint m4, uint k) {
#if EDGE_M
    if (m4 >= uint(A_X / 4)) return ACC4(0.0);
#endif
    return ACC4(a.data[(awz * uint(GEMM_K) + k) * uint(A_X / 4) + m4]);
}
#else
ACC load_a(uint awz, uint m, uint k) {
#if EDGE_M
    if (m >= uint(A_X)) return ACC(0.0);
#endif
    return ACC(a.data[(awz * uint(GEMM_K) + k) * uint(A_X) + m]);
}
#endif

// Columns nb .. nb + 3 of row k of plane bwz.
ACC4 load_b(uint bwz, uint nb, uint nb4, uint k) {
#if VECTOR_B
#if EDGE_N
    if (nb4 >= uint(B_X / 4)) return ACC4(0.0);
#endif
    return ACC4(b.data[(bwz * uint(GEMM_K) + k) * uint(B_X / 4) + nb4]);
#else
    ACC4 v = ACC4(0.0);
    const uint row = (bwz * uint(GEMM_K) + k) * uint(B_X);
    for (uint i = 0u; i < 4u; ++i) {
#if EDGE_N
        if (nb + i >= uint(B_X)) break;
#endif
        v[i] = ACC(b.data[row + nb + i]);
    }
    return v;
#endif
}

#if IN_PLACE || HAS_C
ACC load_c(uint i) {
#if IN_PLACE
    return ACC(dst.data[i]);
#else
    return ACC(c.data[i]);
#endif
}
#endif

void block(uint gidx, uint gidy, uint gidz) {
    const uint tidx = gl_LocalInvocationID.x;
#if WORK_GROUP_SIZE_Y == 1
    const uint tidy = 0u;
#else
    const uint tidy = gl_LocalInvocationID.y;
#endif
    const uint wz = gidz;
    const uint mb = gidy * uint(BLOCK_SIZE_M) + tidy * uint(DY);
    const uint amb4 = gidy * uint(BLOCK_SIZE_M / 4) + tidy * uint(DY / 4);
    const uint nb = gidx * uint(BLOCK_SIZE_N) + tidx * uint(DX);
    const uint nb4 = gidx * uint(BLOCK_SIZE_N / 4) + tidx * uint(DX / 4);
#if A_W == 1
#if A_Z == 1
    const uint awz = 0u;
#else
    const uint awz = gidz % uint(NZ);
#endif
#elif A_W == DST_W
#if A_Z == 1
    const uint awz = gidz / uint(NZ);
#elif A_Z == DST_Z
    const uint awz = wz;
#else
    const uint awz = gidz;
#endif
#else
#if A_Z == 1
    const uint awz = gidz / uint(NZ);
#elif A_Z == DST_Z
    const uint awz = (gidz / uint(NZ)) * uint(DST_Z) + gidz % uint(NZ);
#else
    const uint awz = gidz;
#endif
#endif
#if B_W == 1
#if B_Z == 1
    const uint bwz = 0u;
#else
    const uint bwz = gidz % uint(NZ);
#endif
#elif B_W == DST_W
#if B_Z == 1
    const uint bwz = gidz / uint(NZ);
#elif B_Z == DST_Z
    const uint bwz = wz;
#else
    const uint bwz = gidz;
#endif
#else
#if B_Z == 1
    const uint bwz = gidz / uint(NZ);
#elif B_Z == DST_Z
    const uint bwz = (gidz / uint(NZ)) * uint(DST_Z) + gidz % uint(NZ);
#else
    const uint bwz = gidz;
#endif
#endif
#if IN_PLACE || HAS_C
#if C_W == 1 && C_Z == 1
    const uint cwz = 0u;
#elif C_W == 1
    const uint cwz = wz % uint(DST_Z);
#elif C_Z == 1
    const uint cwz = wz / uint(DST_Z);
#else
    const uint cwz = wz;
#endif
#endif

    ACC4 cmn[DY];
    for (uint m = 0u; m < uint(DY); ++m) cmn[m] = ACC4(0.0);
    for (uint k = 0u; k < uint(GEMM_K); ++k) {
        const ACC4 bkn = load_b(bwz, nb, nb4, k);
#if VECTOR_A
        for (uint m = 0u; m < uint(DY / 4); ++m) {
            const ACC4 amk = load_a(awz, amb4 + m, k);
            cmn[m * 4u + 0u] += amk.x * bkn;
            cmn[m * 4u + 1u] += amk.y * bkn;
            cmn[m * 4u + 2u] += amk.z * bkn;
            cmn[m * 4u + 3u] += amk.w * bkn;
        }
#else
        for (uint m = 0u; m < uint(DY); ++m) cmn[m] += load_a(awz, mb + m, k) * bkn;
#endif
    }

    for (uint m = 0u; m < uint(DY); ++m) {
        const uint row = mb + m;
#if EDGE_M
        if (row >= uint(DST_Y)) break;
#endif
#if IN_PLACE || HAS_C
#if C_Y == 1
        const uint cy = 0u;
#else
        const uint cy = row;
#endif
#if C_X == 1
        cmn[m] += ACC4(load_c(cwz * uint(C_Y) + cy));
#else
        for (uint i = 0u; i < 4u; ++i) {
#if EDGE_N
            if (nb + i >= uint(DST_X)) break;
#endif
            cmn[m][i] += load_c((cwz * uint(C_Y) + cy) * uint(C_X) + nb + i);
        }
#endif
#endif
        $FLOAT4$ value4 = $FLOAT4$(cmn[m]);
#if HAS_ACTIVATION
#if ACTIVATION_WITH_POS
        const uint ow = wz / uint(DST_Z);
        const uint oz = (wz % uint(DST_Z)) * uint(GEMM_M) + row;
#endif
        for (uint i = 0u; i < 4u; ++i) {
#if EDGE_N
            if (nb + i >= uint(GEMM_N)) break;
#endif
#if ACTIVATION_WITH_POS
            const uint oy = (nb + i) / uint(CONV_W);
            const uint ox = (nb + i) % uint(CONV_W);
#endif
            $FLOAT$ value = value4[i];
            $ACTIVATION$
            value4[i] = value;
        }
#endif
#if VECTOR_DST
#if EDGE_N
        if (nb4 < uint(DST_X / 4))
#endif
            dst.data[(wz * uint(DST_Y) + row) * uint(DST_X / 4) + nb4] = value4;
#else
        for (uint i = 0u; i < 4u; ++i) {
#if EDGE_N
            if (nb + i >= uint(DST_X)) break;
#endif
            dst.data[(wz * uint(DST_Y) + row) * uint(DST_X) + nb + i] = value4[i];
        }
#endif
    }
}

void main() {
#if NW * NZ > $GLOBAL_SIZE_Z$
    for (uint gidz = gl_WorkGroupID.z; gidz < uint(NW * NZ); gidz += $GLOBAL_SIZE_Z$u) {
#else
    {
        const uint gidz = gl_WorkGroupID.z;
#endif
#if MB > $GLOBAL_SIZE_Y$
        for (uint gidy = gl_WorkGroupID.y; gidy < uint(MB); gidy += $GLOBAL_SIZE_Y$u) {
#else
        {
            const uint gidy = gl_WorkGroupID.y;
#endif
#if NB > $GLOBAL_SIZE_X$
            for (uint gidx = gl_WorkGroupID.x; gidx < uint(NB); gidx += $GLOBAL_SIZE_X$u)
                block(gidx, gidy, gidz);
#else
            block(gl_WorkGroupID.x, gidy, gidz);
#endif
        }
    }
}
