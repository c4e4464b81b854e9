#version 450 core
$COOPMAT_GEMM_HEAD$
// Cooperative-matrix GEMM, shared-memory kernel: a work group of WIDTH x HEIGHT
// subgroups computes a TILE_M x TILE_N tile, each subgroup C_ROWS x C_COLS lM x lN
// accumulators. Per TILE_K chunk of K the operand tiles move from global memory once,
// in uvec4 pieces of eight values, into shared rows padded by one piece; the next
// chunk's pieces are loaded while the current one is multiplied.
layout(std430, binding = 1) readonly buffer A { uvec4 data[]; } a;
layout(std430, binding = 2) readonly buffer B { uvec4 data[]; } b;

#define TILE_M $TILE_M$u
#define TILE_N $TILE_N$u
#define TILE_K $TILE_K$u
#define TRANS_A $TRANS_A$
#define TRANS_B $TRANS_B$
#define SUBGROUP_SIZE $SUBGROUP_SIZE$u
#define WIDTH $WORKGROUP_WIDTH_IN_SUBGROUPS$u
#define HEIGHT $WORKGROUP_HEIGHT_IN_SUBGROUPS$u
#define INVOCATIONS (SUBGROUP_SIZE * WIDTH * HEIGHT)
layout(local_size_x = $SUBGROUP_SIZE$ * $WORKGROUP_WIDTH_IN_SUBGROUPS$ *
       $WORKGROUP_HEIGHT_IN_SUBGROUPS$) in;

const uint C_ROWS = TILE_M / HEIGHT / lM;
const uint C_COLS = TILE_N / WIDTH / lN;
#if TRANS_A
#define A_ROW_LEN TILE_M
#define A_NUM_ROWS TILE_K
#else
#define A_ROW_LEN TILE_K
#define A_NUM_ROWS TILE_M
#endif
#if TRANS_B
#define B_ROW_LEN TILE_K
#define B_NUM_ROWS TILE_N
#else
#define B_ROW_LEN TILE_N
#define B_NUM_ROWS TILE_K
#endif
#define A_SHARED_STRIDE (((A_ROW_LEN + 8u) / 8u) * 8u)
#define B_SHARED_STRIDE (((B_ROW_LEN + 8u) / 8u) * 8u)
#define A_PIECES (A_ROW_LEN / 8u)
#define B_PIECES (B_ROW_LEN / 8u)
#define A_ROWS_PER_PASS (INVOCATIONS / A_PIECES)
#define B_ROWS_PER_PASS (INVOCATIONS / B_PIECES)
#define A_PASSES ((A_NUM_ROWS + A_ROWS_PER_PASS - 1u) / A_ROWS_PER_PASS)
#define B_PASSES ((B_NUM_ROWS + B_ROWS_PER_PASS - 1u) / B_ROWS_PER_PASS)

shared uvec4 Ash[A_NUM_ROWS * A_SHARED_STRIDE / 8u];
shared uvec4 Bsh[B_NUM_ROWS * B_SHARED_STRIDE / 8u];
uvec4 aStage[A_PASSES];
uvec4 bStage[B_PASSES];

// The pieces of the chunk at K offset kChunk into registers.
void stage(uint aOff, uint bOff, uint tileMid, uint tileNid, uint kChunk) {
    const uint l = gl_LocalInvocationID.x;
#if TRANS_A
    const uint aBase = aOff + p.a_stride * kChunk + TILE_M * tileMid;
#else
    const uint aBase = aOff + p.a_stride * (TILE_M * tileMid) + kChunk;
#endif
#if TRANS_B
    const uint bBase = bOff + p.b_stride * (TILE_N * tileNid) + kChunk;
#else
    const uint bBase = bOff + p.b_stride * kChunk + TILE_N * tileNid;
#endif
    [[unroll]] for (uint r = 0u; r < A_PASSES; ++r) {
        const uint row = r * A_ROWS_PER_PASS + l / A_PIECES, col = 8u * (l % A_PIECES);
        if (row < A_NUM_ROWS) aStage[r] = a.data[(aBase + p.a_stride * row + col) / 8u];
    }
    [[unroll]] for (uint r = 0u; r < B_PASSES; ++r) {
        const uint row = r * B_ROWS_PER_PASS + l / B_PIECES, col = 8u * (l % B_PIECES);
        if (row < B_NUM_ROWS) bStage[r] = b.data[(bBase + p.b_stride * row + col) / 8u];
    }
}

void main() {
    const uint l = gl_LocalInvocationID.x;
    const uint sgCol = gl_SubgroupID % WIDTH, sgRow = gl_SubgroupID / WIDTH;
    const uint kSize = p.k_blocks * lK;
#if TRANS_DST
    const uint dstStride = p.total_m_tiles * TILE_M;
#else
    const uint dstStride = p.total_n_tiles * TILE_N;
#endif
#if NEED_DISPATCH_Z_LOOP
    for (uint zwid = gl_WorkGroupID.z; zwid < p.total_zw; zwid += gl_NumWorkGroups.z)
#else
    const uint zwid = gl_WorkGroupID.z;
#endif
    {
        uint aOff, bOff, dOff;
        batchOffsets(zwid, TILE_M, TILE_N, kSize, aOff, bOff, dOff);
#if NEED_DISPATCH_Y_LOOP
        for (uint tileMid = gl_WorkGroupID.y; tileMid < p.total_m_tiles;
             tileMid += gl_NumWorkGroups.y)
#else
        const uint tileMid = gl_WorkGroupID.y;
#endif
#if NEED_DISPATCH_X_LOOP
        for (uint tileNid = gl_WorkGroupID.x; tileNid < p.total_n_tiles;
             tileNid += gl_NumWorkGroups.x)
#else
        const uint tileNid = gl_WorkGroupID.x;
#endif
        {
            ACCUMULATOR acc[C_ROWS][C_COLS];
            [[unroll]] for (uint i = 0u; i < C_ROWS; ++i)
                [[unroll]] for (uint j = 0u; j < C_COLS; ++j) acc[i][j] = ACCUMULATOR(0.0);
            stage(aOff, bOff, tileMid, tileNid, 0u);
            for (uint kChunk = 0u; kChunk < kSize; kChunk += TILE_K) {
                barrier();
                [[unroll]] for (uint r = 0u; r < A_PASSES; ++r) {
                    const uint row = r * A_ROWS_PER_PASS + l / A_PIECES, col = 8u * (l % A_PIECES);
                    if (row < A_NUM_ROWS) Ash[(A_SHARED_STRIDE * row + col) / 8u] = aStage[r];
                }
                [[unroll]] for (uint r = 0u; r < B_PASSES; ++r) {
                    const uint row = r * B_ROWS_PER_PASS + l / B_PIECES, col = 8u * (l % B_PIECES);
                    if (row < B_NUM_ROWS) Bsh[(B_SHARED_STRIDE * row + col) / 8u] = bStage[r];
                }
                barrier();
                if (kChunk + TILE_K < kSize) stage(aOff, bOff, tileMid, tileNid, kChunk + TILE_K);
                [[unroll]] for (uint k = 0u; k < TILE_K / lK; ++k) {
                    FRAGMENT_A fa[C_ROWS];
                    [[unroll]] for (uint i = 0u; i < C_ROWS; ++i) {
                        const uint row = lM * (C_ROWS * sgRow + i), col = lK * k;
#if TRANS_A
                        coopMatLoad(fa[i], Ash, (A_SHARED_STRIDE * col + row) / 8u,
                                    A_SHARED_STRIDE / 8u, gl_CooperativeMatrixLayoutColumnMajor);
#else
                        coopMatLoad(fa[i], Ash, (A_SHARED_STRIDE * row + col) / 8u,
                                    A_SHARED_STRIDE / 8u, gl_CooperativeMatrixLayoutRowMajor);
#endif
                    }
                    [[unroll]] for (uint j = 0u; j < C_COLS; ++j) {
                        const uint row = lK * k, col = lN * (C_COLS * sgCol + j);
                        FRAGMENT_B fb;
#if TRANS_B
                        coopMatLoad(fb, Bsh, (B_SHARED_STRIDE * col + row) / 8u,
                                    B_SHARED_STRIDE / 8u, gl_CooperativeMatrixLayoutColumnMajor);
#else
                        coopMatLoad(fb, Bsh, (B_SHARED_STRIDE * row + col) / 8u,
                                    B_SHARED_STRIDE / 8u, gl_CooperativeMatrixLayoutRowMajor);
#endif
                        [[unroll]] for (uint i = 0u; i < C_ROWS; ++i)
                            acc[i][j] = coopMatMulAdd(fa[i], fb, acc[i][j]);
                    }
                }
            }
            [[unroll]] for (uint i = 0u; i < C_ROWS; ++i)
                [[unroll]] for (uint j = 0u; j < C_COLS; ++j)
                    storeBlock(acc[i][j], dOff, TILE_M * tileMid + lM * (C_ROWS * sgRow + i),
                               TILE_N * tileNid + lN * (C_COLS * sgCol + j), dstStride);
        }
    }
}
