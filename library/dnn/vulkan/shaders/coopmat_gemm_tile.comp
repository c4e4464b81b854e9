#version 450 core
$COOPMAT_GEMM_HEAD$
// Cooperative-matrix GEMM, tile kernel: a work group of one subgroup owns an ACC_ROWS x
// ACC_COLS block of lM x lN accumulators and streams its A and B fragments straight
// from the operand buffers, lK columns of K at a time; no shared memory.
layout(constant_id = 3) const bool transA = false;
layout(constant_id = 4) const bool transB = false;
layout(std430, binding = 1) readonly buffer A { float16_t data[]; } a;
layout(std430, binding = 2) readonly buffer B { float16_t data[]; } b;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define ACC_ROWS $ACC_ROWS$
#define ACC_COLS $ACC_COLS$
#define TILE_M (ACC_ROWS * lM)
#define TILE_N (ACC_COLS * lN)

void main() {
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
            ACCUMULATOR acc[ACC_ROWS][ACC_COLS];
            [[unroll]] for (uint i = 0u; i < ACC_ROWS; ++i)
                [[unroll]] for (uint j = 0u; j < ACC_COLS; ++j) acc[i][j] = ACCUMULATOR(0.0);
            for (uint k = 0u; k < kSize; k += lK) {
                FRAGMENT_A fa[ACC_ROWS];
                [[unroll]] for (uint i = 0u; i < ACC_ROWS; ++i) {
                    const uint row = TILE_M * tileMid + lM * i;
                    const uint at = transA ? p.a_stride * k + row : p.a_stride * row + k;
                    coopMatLoad(fa[i], a.data, aOff + at, p.a_stride, LAYOUT(transA));
                }
                [[unroll]] for (uint j = 0u; j < ACC_COLS; ++j) {
                    const uint col = TILE_N * tileNid + lN * j;
                    const uint at = transB ? p.b_stride * col + k : p.b_stride * k + col;
                    FRAGMENT_B fb;
                    coopMatLoad(fb, b.data, bOff + at, p.b_stride, LAYOUT(transB));
                    [[unroll]] for (uint i = 0u; i < ACC_ROWS; ++i)
                        acc[i][j] = coopMatMulAdd(fa[i], fb, acc[i][j]);
                }
            }
            [[unroll]] for (uint i = 0u; i < ACC_ROWS; ++i)
                [[unroll]] for (uint j = 0u; j < ACC_COLS; ++j)
                    storeBlock(acc[i][j], dOff, TILE_M * tileMid + lM * i,
                               TILE_N * tileNid + lN * j, dstStride);
        }
    }
}
