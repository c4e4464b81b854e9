#version 450
$EXTENSION$
#extension GL_EXT_control_flow_attributes : require
// One gate product of an LSTM step for a batch of 16 or more: dst[m][n] = sum over k
// of A[a_offset + m * K + k] * B[b_offset + n * K + k]. A work group of MB invocations
// takes a tile of MB rows by 16 columns (tiles looped past the dispatch): each pass
// stages 16 columns of B by MB / 16 groups of four k in shared memory, and every
// invocation adds them against its own row of A. Positions past M, N or K read zero.
// Float accumulation.
layout(push_constant) uniform parameter {
    uint m; uint n; uint k; uint a_offset; uint b_offset;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer A { $FLOAT$ data[]; } a;
layout(std430, binding = 2) readonly buffer B { $FLOAT$ data[]; } b;
#define MB $M_BLOCK_SIZE$u
#define KQ (MB / 16u)
layout(local_size_x = $M_BLOCK_SIZE$) in;
shared vec4 sb[MB];

// Elements first + k .. first + k + 3 of a row of A or B, zero from K on.
vec4 loadA4(uint first, uint k) {
    vec4 v = vec4(0.0);
    [[unroll]] for (uint i = 0u; i < 4u; ++i)
        if (k + i < p.k) v[i] = float(a.data[first + k + i]);
    return v;
}
vec4 loadB4(uint first, uint k) {
    vec4 v = vec4(0.0);
    [[unroll]] for (uint i = 0u; i < 4u; ++i)
        if (k + i < p.k) v[i] = float(b.data[first + k + i]);
    return v;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint columnTiles = (p.n + 15u) / 16u;
    const uint tiles = columnTiles * ((p.m + MB - 1u) / MB);
    for (uint gid = gl_WorkGroupID.x; gid < tiles; gid += gl_NumWorkGroups.x) {
        const uint nb = (gid % columnTiles) * 16u, mb = (gid / columnTiles) * MB;
        const uint row = mb + tid, loadColumn = nb + tid % 16u, loadK = 4u * (tid / 16u);
        float sum[16];
        [[unroll]] for (uint i = 0u; i < 16u; ++i) sum[i] = 0.0;
        for (uint kb = 0u; kb < p.k; kb += 4u * KQ) {
            sb[tid] = loadColumn < p.n ? loadB4(p.b_offset + loadColumn * p.k, kb + loadK) : vec4(0.0);
            barrier();
            if (row < p.m) {
                [[unroll]] for (uint q = 0u; q < KQ; ++q) {
                    const vec4 av = loadA4(p.a_offset + row * p.k, kb + 4u * q);
                    [[unroll]] for (uint i = 0u; i < 16u; ++i) sum[i] += dot(sb[i + 16u * q], av);
                }
            }
            barrier();
        }
        if (row < p.m) {
            [[unroll]] for (uint i = 0u; i < 16u; ++i)
                if (nb + i < p.n) dst.data[row * p.n + nb + i] = $FLOAT$(sum[i]);
        }
    }
}
