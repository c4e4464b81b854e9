#version 450
$EXTENSION$
// One chunk of a batched product dst = alpha * A^T B (+ beta * C, or + dst in place)
// with A stored k-major (row kk holds every m of the chunk) and B k-row (row kk holds
// every n): an invocation keeps DY rows by DX columns in registers. Every size and
// offset is a push constant, so one pipeline serves every chunk with the same flags.
// Slice gz of the chunk is w-slice gz / nz and z-slice gz % nz; an operand with one
// slice along an axis is broadcast along it. Rows past dst_y and columns past n_end
// are neither read from A or B past their rows nor stored. An operand whose offset
// and row length are multiples of 4 is read (dst: written) as vectors of four: A as
// two vectors per k, B as one; dst only when every stored vector is whole.
#define DX 4
#define DY 8
#define WORK_GROUP_SIZE_X $WORK_GROUP_SIZE_X$
#define WORK_GROUP_SIZE_Y $WORK_GROUP_SIZE_Y$
#define BLOCK_SIZE_M (WORK_GROUP_SIZE_Y * DY)
#define BLOCK_SIZE_N (WORK_GROUP_SIZE_X * DX)
#define NEED_DISPATCH_X_LOOP $NEED_DISPATCH_X_LOOP$
#define NEED_DISPATCH_Y_LOOP $NEED_DISPATCH_Y_LOOP$
#define NEED_DISPATCH_Z_LOOP $NEED_DISPATCH_Z_LOOP$
#define IN_PLACE $IN_PLACE$
#define HAS_C $HAS_C$
#define EDGE_M $M_REMAIN_NOT_EQ_ZERO$
#define EDGE_N $N_REMAIN_NOT_EQ_ZERO$
#define ALPHA_NOT_EQ_ONE $ALPHA_NOT_EQ_ONE$
#define BETA_NOT_EQ_ONE $BETA_NOT_EQ_ONE$
#define ACC $ACC_TYPE$
#define ACC4 $ACC_TYPE4$
#define A_AS_VEC4 $A_AS_VEC4$
#define B_AS_VEC4 $B_AS_VEC4$
#define DST_AS_VEC4 $DST_AS_VEC4$
// A driver workaround (one Adreno device miscompiles the k loop inside the group
// loops): with any group loop every A and B read clamps k to k - 1 and yields zero
// past it.
#define K_GUARD (NEED_DISPATCH_X_LOOP || NEED_DISPATCH_Y_LOOP || NEED_DISPATCH_Z_LOOP)

layout(push_constant) uniform parameter {
    uint k; uint a_x; uint b_x; uint c_x; uint c_y; uint dst_x; uint dst_y; uint n_end;
    uint dst_offset; uint a_offset_mb; uint b_offset_nb; uint dst_offset_nb;
    uint a_align_adj_offset; uint b_align_adj_offset; uint c_align_adj_offset;
    uint nz; uint a_z; uint a_w; uint b_z; uint b_w;
    uint total_x; uint total_y; uint total_z; uint alpha; uint beta;
} p;

#if IN_PLACE
layout(std430, binding = 0) buffer Dst { $FLOAT$ data[]; } dst;
#elif DST_AS_VEC4
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
#else
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
#endif
#if A_AS_VEC4
layout(std430, binding = 1) readonly buffer A { $FLOAT4$ data[]; } a;
#else
layout(std430, binding = 1) readonly buffer A { $FLOAT$ data[]; } a;
#endif
#if B_AS_VEC4
layout(std430, binding = 2) readonly buffer B { $FLOAT4$ data[]; } b;
#else
layout(std430, binding = 2) readonly buffer B { $FLOAT$ data[]; } b;
#endif
#if HAS_C
layout(std430, binding = 3) readonly buffer C { $FLOAT$ data[]; } c;
#endif
layout(local_size_x = WORK_GROUP_SIZE_X, local_size_y = WORK_GROUP_SIZE_Y) in;

// The slice of an operand with zs z-slices and ws w-slices in the chunk.
uint operandSlice(uint gz, uint zs, uint ws) {
    const uint zl = zs == 1u ? 0u : gz % p.nz;
    const uint wl = ws == 1u ? 0u : gz / p.nz;
    return wl * zs + zl;
}

void block(uint gx, uint gy, uint gz) {
    const uint tx = gl_LocalInvocationID.x;
#if WORK_GROUP_SIZE_Y == 1
    const uint ty = 0u;
#else
    const uint ty = gl_LocalInvocationID.y;
#endif
    const uint mb = ty * uint(DY) + gy * uint(BLOCK_SIZE_M);
    const uint nb = (p.dst_offset_nb + tx) * uint(DX) + gx * uint(BLOCK_SIZE_N);
    const uint amb = (p.a_offset_mb + ty) * uint(DY) + gy * uint(BLOCK_SIZE_M);
    const uint bnb = (p.b_offset_nb + tx) * uint(DX) + gx * uint(BLOCK_SIZE_N);
    const uint aBase = operandSlice(gz, p.a_z, p.a_w) * p.k * p.a_x + p.a_align_adj_offset;
    const uint bBase = operandSlice(gz, p.b_z, p.b_w) * p.k * p.b_x + p.b_align_adj_offset;

    ACC4 acc[DY];
    for (uint r = 0u; r < uint(DY); ++r) acc[r] = ACC4(0.0);
    for (uint kk = 0u; kk < p.k; ++kk) {
#if K_GUARD
        const uint kr = min(kk, p.k - 1u);
        const bool kIn = kk < p.k;
#else
        const uint kr = kk;
        const bool kIn = true;
#endif
        const uint bRow = bBase + kr * p.b_x;
#if B_AS_VEC4
        // Past the row's end the last vector stands in: its columns are not stored.
#if EDGE_N
        const uint bv4 = (bRow + min(bnb, p.b_x - 4u)) / 4u;
#else
        const uint bv4 = (bRow + bnb) / 4u;
#endif
        const ACC4 bv = kIn ? ACC4(b.data[bv4]) : ACC4(0.0);
#else
        ACC4 bv = ACC4(0.0);
        for (uint i = 0u; i < uint(DX); ++i) {
#if EDGE_N
            if (bnb + i >= p.b_x) break;
#endif
            bv[i] = kIn ? ACC(b.data[bRow + bnb + i]) : ACC(0.0);
        }
#endif
        const uint aRow = aBase + kr * p.a_x;
#if A_AS_VEC4
        for (uint h = 0u; h < 2u; ++h) {
#if EDGE_M
            if (amb + 4u * h >= p.a_x) break;
#endif
            const ACC4 av = kIn ? ACC4(a.data[(aRow + amb) / 4u + h]) : ACC4(0.0);
            for (uint r = 0u; r < 4u; ++r) acc[4u * h + r] += av[r] * bv;
        }
#else
        for (uint r = 0u; r < uint(DY); ++r) {
#if EDGE_M
            if (amb + r >= p.a_x) break;
#endif
            acc[r] += (kIn ? ACC(a.data[aRow + amb + r]) : ACC(0.0)) * bv;
        }
#endif
    }

#if ALPHA_NOT_EQ_ONE
    const ACC alpha = ACC(uintBitsToFloat(p.alpha));
#endif
#if BETA_NOT_EQ_ONE
    const ACC beta = ACC(uintBitsToFloat(p.beta));
#endif
    for (uint r = 0u; r < uint(DY); ++r) {
        const uint row = mb + r;
#if EDGE_M
        if (row >= p.dst_y) break;
#endif
        ACC4 value = acc[r];
#if ALPHA_NOT_EQ_ONE
        value *= alpha;
#endif
        const uint dRow = p.dst_offset + (gz * p.dst_y + row) * p.dst_x;
#if DST_AS_VEC4
        // The chunk's columns end at a multiple of 4: a vector is stored whole or not.
#if EDGE_N
        if (nb >= p.n_end) continue;
#endif
#if HAS_C
        for (uint i = 0u; i < uint(DX); ++i) {
            const uint ci = p.c_align_adj_offset + (p.c_y == 1u ? 0u : row) * p.c_x +
                            (p.c_x == 1u ? 0u : nb + i);
#if BETA_NOT_EQ_ONE
            value[i] += beta * ACC(c.data[ci]);
#else
            value[i] += ACC(c.data[ci]);
#endif
        }
#endif
        dst.data[(dRow + nb) / 4u] = $FLOAT4$(value);
#else
        for (uint i = 0u; i < uint(DX); ++i) {
            const uint column = nb + i;
#if EDGE_N
            if (column >= p.n_end) break;
#endif
            ACC v = value[i];
#if IN_PLACE
            v += ACC(dst.data[dRow + column]);
#elif HAS_C
            const uint ci = p.c_align_adj_offset + (p.c_y == 1u ? 0u : row) * p.c_x +
                            (p.c_x == 1u ? 0u : column);
#if BETA_NOT_EQ_ONE
            v += beta * ACC(c.data[ci]);
#else
            v += ACC(c.data[ci]);
#endif
#endif
            dst.data[dRow + column] = $FLOAT$(v);
        }
#endif
    }
}

void main() {
#if NEED_DISPATCH_Z_LOOP
    for (uint gz = gl_WorkGroupID.z; gz < p.total_z; gz += gl_NumWorkGroups.z) {
#else
    {
        const uint gz = gl_WorkGroupID.z;
#endif
#if NEED_DISPATCH_Y_LOOP
        for (uint gy = gl_WorkGroupID.y; gy < p.total_y; gy += gl_NumWorkGroups.y) {
#else
        {
            const uint gy = gl_WorkGroupID.y;
#endif
#if NEED_DISPATCH_X_LOOP
            for (uint gx = gl_WorkGroupID.x; gx < p.total_x; gx += gl_NumWorkGroups.x)
                block(gx, gy, gz);
#else
            block(gl_WorkGroupID.x, gy, gz);
#endif
        }
    }
}
