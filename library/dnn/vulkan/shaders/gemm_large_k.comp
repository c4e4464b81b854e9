#version 450
$EXTENSION$
#define HAS_C $HAS_C$
#define TRANS_A $TRANS_A$
#define TRANS_B $TRANS_B$
#define BN $BLOCK_SIZE_N$u
#define BM $BLOCK_SIZE_M$u
#define S $SUB_BLOCK_SIZE_K$u
// An operand past one binding is bound row by row (A stored M x K, B stored N x K):
// the row blocks and their readers loadARow and loadBRow are written in below. Rows
// longer than one binding are bound from kBase, the first k of the dispatch's piece,
// whose work groups start at groupBase (both 0 without pieces).
#define A_ROWS $A_ROWS$
#define B_ROWS $B_ROWS$
layout(local_size_x = $BLOCK_SIZE_N$, local_size_y = $BLOCK_SIZE_M$) in;
layout(std430, binding = 0) writeonly buffer Partial { float data[]; } partial;
#if A_ROWS == 0
layout(std430, binding = 1) readonly buffer OperandA { $FLOAT$ data[]; } opA;
#endif
#if B_ROWS == 0
layout(std430, binding = $B_BINDING$) readonly buffer OperandB { $FLOAT$ data[]; } opB;
#endif
#if HAS_C
layout(std430, binding = $C_BINDING$) readonly buffer OperandC { $FLOAT$ data[]; } opC;
#endif
$ROW_BUFFERS$
layout(push_constant) uniform LargeKArguments {
    uint m, n, k, kBlock, cRowStep, cColumnStep;
    float alpha, beta;
    uint groupBase, kBase;
} args;
shared float aTile[BM * S];
shared float bTile[BN * S];

float loadA(uint m, uint k) {
    if (m >= args.m) return 0.0;
#if A_ROWS != 0
    return loadARow(m, k - args.kBase);
#elif TRANS_A
    return float(opA.data[k * args.m + m]);
#else
    return float(opA.data[m * args.k + k]);
#endif
}

float loadB(uint k, uint n) {
    if (n >= args.n) return 0.0;
#if B_ROWS != 0
    return loadBRow(n, k - args.kBase);
#elif TRANS_B
    return float(opB.data[n * args.k + k]);
#else
    return float(opB.data[k * args.n + n]);
#endif
}

void main() {
    const uint n = gl_LocalInvocationID.x, row = gl_LocalInvocationID.y;
    const uint g = gl_WorkGroupID.x + args.groupBase;
    const uint m = gl_WorkGroupID.y * BM + row;
    const uint kBegin = g * args.kBlock;
    const uint kEnd = min(args.k, kBegin + args.kBlock);
    float acc = 0.0;
    for (uint k0 = kBegin; k0 < kEnd; k0 += S) {
        if (n < S) aTile[row * S + n] = k0 + n < kEnd ? loadA(m, k0 + n) : 0.0;
        if (row < S) bTile[n * S + row] = k0 + row < kEnd ? loadB(k0 + row, n) : 0.0;
        barrier();
        for (uint i = 0u; i < S; ++i) acc += aTile[row * S + i] * bTile[n * S + i];
        barrier();
    }
    if (m >= args.m || n >= args.n) return;
    float v = acc * args.alpha;
#if HAS_C
    if (g == 0u) v += args.beta * float(opC.data[m * args.cRowStep + n * args.cColumnStep]);
#endif
    partial.data[(g * args.m + m) * args.n + n] = v;
}
