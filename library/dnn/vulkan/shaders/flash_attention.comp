#version 450 core
$EXTENSION$
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_shuffle : require
#extension GL_EXT_control_flow_attributes : require
// Attention in one pass: output = softmax(scale * Q x K + mask) x V per batch position
// (z, w), with K stored transposed (depth rows of key-length columns). A work group takes
// BR query rows and walks the key positions in tiles of BC, keeping per row a running
// maximum, a running sum of exponentials and a running output (online softmax), so no
// score matrix is stored. Invocation tid owns column tid / D_CHUNKS of every group of
// COLS_PER_ITER columns and the depth slots (vec4 units) d * D_CHUNKS + tid % D_CHUNKS;
// the D_CHUNKS invocations of one column are consecutive lanes of one subgroup (the
// host requires a subgroup of at least D_CHUNKS), whose shuffles complete each score.
// Padding columns and rows carry -inf and so get no weight; a masked score is kept at
// least NEG_MAX, so a row whose every key is masked gives equal weights, as the CPU
// layers do. All arithmetic is in float.
#define WG $WORK_GROUP_SIZE$u
#define HAS_MASK $HAS_MASK$
#define BROADCAST_X $BROADCAST_X$
#define BROADCAST_Y $BROADCAST_Y$
#define BROADCAST_Z $BROADCAST_Z$
#define BROADCAST_W $BROADCAST_W$
#define BR $Br$u
#define BC $Bc$u
#define QLEN_ALIGNED $IS_QLEN_ALIGN_BR$
#define KVLEN_ALIGNED $IS_KVLEN_ALIGN_BC$
#define DEPTH $DEPTH$u
#define D_CHUNKS $NUM_D_CHUNKS$u
#define D_VEC4 ((DEPTH + 3u) / 4u)
#define COLS_PER_ITER (WG / D_CHUNKS)
#define COLS_PER_THREAD (BC / COLS_PER_ITER)
#define DV4_PER_THREAD ((D_VEC4 + D_CHUNKS - 1u) / D_CHUNKS)
#define MINUS_INF uintBitsToFloat(0xff800000u)
#define NEG_MAX (-1.0e38)
#define POS_MIN (1.2e-38)

layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(push_constant) uniform parameter {
    uvec4 q_shape;
    uvec4 k_shape;
    uvec4 v_shape;
    uvec4 mask_shape;
    uint dst_x;
    uint dst_y;
    uint dst_z;
    float scale;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Query { $FLOAT$ data[]; } query;
layout(std430, binding = 2) readonly buffer Key { $FLOAT$ data[]; } key;
layout(std430, binding = 3) readonly buffer Value { $FLOAT$ data[]; } value;
#if HAS_MASK
layout(std430, binding = 4) readonly buffer Mask { $FLOAT$ data[]; } mask;
#endif

shared float wbuf[BR][WG];
shared vec4 wbufv4[BR][WG];
shared vec4 q_buf[BR][D_VEC4];
#if HAS_MASK
shared float mask_buf[BC][BR];
#endif

// The first element of batch position (bz, bw) of a tensor; an axis of 1 is shared.
uint batchOffset(uvec4 shape, uint bz, uint bw) {
    const uint zi = shape.z == 1u ? 0u : bz;
    const uint wi = shape.w == 1u ? 0u : bw;
    return (wi * shape.z + zi) * shape.x * shape.y;
}

// Elements 4 * slot .. 4 * slot + 3 of a depth row (zero past the depth).
vec4 loadRow4(uint first, uint slot, bool isQuery) {
    vec4 r = vec4(0.0);
    [[unroll]] for (uint k = 0u; k < 4u; ++k) {
        const uint d = 4u * slot + k;
        if (d < DEPTH) r[k] = float(isQuery ? query.data[first + d] : value.data[first + d]);
    }
    return r;
}

// Depth rows 4 * slot .. 4 * slot + 3 of key position n (zero outside the key).
vec4 loadKey4(uint base, uint n, uint slot) {
    vec4 r = vec4(0.0);
    if (n >= p.k_shape.x) return r;
    [[unroll]] for (uint k = 0u; k < 4u; ++k) {
        const uint d = 4u * slot + k;
        if (d < DEPTH) r[k] = float(key.data[base + d * p.k_shape.x + n]);
    }
    return r;
}

#if HAS_MASK
// The mask element of (key position x, query row y, bz, bw); broadcast axes read 0.
uint maskPos(uint x, uint y, uint z, uint w) {
    const uvec4 s = p.mask_shape;
    const uint X = BROADCAST_X != 0 ? 1u : s.x, Y = BROADCAST_Y != 0 ? 1u : s.y;
    const uint Z = BROADCAST_Z != 0 ? 1u : s.z;
    const uint xi = BROADCAST_X != 0 ? 0u : x, yi = BROADCAST_Y != 0 ? 0u : y;
    const uint zi = BROADCAST_Z != 0 ? 0u : z, wi = BROADCAST_W != 0 ? 0u : w;
    const uint index = ((wi * Z + zi) * Y + yi) * X + xi;
    return min(index, s.x * s.y * s.z * s.w - 1u);
}
#endif

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint d_tid = tid % D_CHUNKS;
    const uint col_tid = tid / D_CHUNKS;
    const uint bz = gl_WorkGroupID.y, bw = gl_WorkGroupID.z;
    const uint qlen = p.q_shape.y;
    const uint kvlen = p.v_shape.y;
    const uint qBase = batchOffset(p.q_shape, bz, bw);
    const uint kBase = batchOffset(p.k_shape, bz, bw);
    const uint vBase = batchOffset(p.v_shape, bz, bw);
    const uint dstBase = (bw * p.dst_z + bz) * p.dst_y * p.dst_x;
    const uint row_tile_start = gl_WorkGroupID.x * BR;
#if QLEN_ALIGNED
    const uint effBr = BR;
#else
    const uint effBr = min(BR, qlen - row_tile_start);
#endif
    const uint tileCountTotal = (kvlen + BC - 1u) / BC;

    vec4 out_buf[BR][DV4_PER_THREAD];
    float l_buf[BR], m_buf[BR];
    [[unroll]] for (uint r = 0u; r < BR; ++r) {
        l_buf[r] = 0.0;
        m_buf[r] = MINUS_INF;
        [[unroll]] for (uint d = 0u; d < DV4_PER_THREAD; ++d) out_buf[r][d] = vec4(0.0);
    }

    // The query tile, scaled; rows past the query are zero.
    for (uint i = tid; i < BR * D_VEC4; i += WG) {
        const uint r = i / D_VEC4, d = i % D_VEC4;
        q_buf[r][d] = r < effBr ? loadRow4(qBase + (row_tile_start + r) * DEPTH, d, true) * p.scale
                                : vec4(0.0);
    }
    barrier();

    for (uint j = 0u; j < tileCountTotal; ++j) {
        const uint col_tile_start = j * BC;
#if KVLEN_ALIGNED
        const uint tileCount = BC;
#else
        const uint tileCount = min(BC, kvlen - col_tile_start);
#endif
        float s_buf[BR][COLS_PER_THREAD];
        [[unroll]] for (uint r = 0u; r < BR; ++r) {
            [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c)
                s_buf[r][c] = (r < effBr && c * COLS_PER_ITER + col_tid < tileCount) ? 0.0
                                                                                     : MINUS_INF;
        }
        // Partial scores over this invocation's depth slots.
        [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c) {
            const uint n = col_tile_start + c * COLS_PER_ITER + col_tid;
            [[unroll]] for (uint d = 0u; d < DV4_PER_THREAD; ++d) {
                const uint slot = d * D_CHUNKS + d_tid;
                if (slot < D_VEC4) {
                    const vec4 k4 = loadKey4(kBase, n, slot);
                    [[unroll]] for (uint r = 0u; r < BR; ++r)
                        s_buf[r][c] += dot(q_buf[r][slot], k4);
                }
            }
        }
        // Whole scores: the sum over the column's D_CHUNKS lanes.
        [[unroll]] for (uint s = D_CHUNKS / 2u; s >= 1u; s /= 2u) {
            [[unroll]] for (uint r = 0u; r < BR; ++r) {
                [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c)
                    s_buf[r][c] += subgroupShuffleXor(s_buf[r][c], s);
            }
        }
#if HAS_MASK
        for (uint i = tid; i < BC * BR; i += WG) {
            const uint c = i / BR, r = i % BR;
            mask_buf[c][r] =
                (r >= effBr || c >= tileCount)
                    ? MINUS_INF
                    : float(mask.data[maskPos(col_tile_start + c, row_tile_start + r, bz, bw)]);
        }
        barrier();
        [[unroll]] for (uint r = 0u; r < BR; ++r) {
            [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c) {
                const uint col = c * COLS_PER_ITER + col_tid;
                if (r < effBr && col < tileCount)
                    s_buf[r][c] = max(s_buf[r][c] + mask_buf[col][r], NEG_MAX);
            }
        }
        barrier();
#endif
        // Online softmax over this invocation's columns, then the value rows.
        [[unroll]] for (uint r = 0u; r < BR; ++r) {
            float rowmax = NEG_MAX;
            [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c) rowmax = max(rowmax, s_buf[r][c]);
            const float m_new = max(m_buf[r], rowmax);
            float sum = 0.0;
            [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c) {
                s_buf[r][c] = exp(s_buf[r][c] - m_new);
                sum += s_buf[r][c];
            }
            const float em = exp(m_buf[r] - m_new);
            l_buf[r] = em * l_buf[r] + sum;
            m_buf[r] = m_new;
            [[unroll]] for (uint d = 0u; d < DV4_PER_THREAD; ++d) out_buf[r][d] *= em;
        }
        [[unroll]] for (uint c = 0u; c < COLS_PER_THREAD; ++c) {
            const uint n = col_tile_start + c * COLS_PER_ITER + col_tid;
            if (n >= kvlen) continue;
            [[unroll]] for (uint d = 0u; d < DV4_PER_THREAD; ++d) {
                const uint slot = d * D_CHUNKS + d_tid;
                if (slot < D_VEC4) {
                    const vec4 v4 = loadRow4(vBase + n * DEPTH, slot, false);
                    [[unroll]] for (uint r = 0u; r < BR; ++r) out_buf[r][d] += s_buf[r][c] * v4;
                }
            }
        }
        barrier();
    }

    // Merge the column invocations, all rows at once: the maxima, the sums, then each
    // output slot, by halving over the work group down to the D_CHUNKS lanes of
    // column 0 (the lanes of one column hold the same maximum and sum).
    [[unroll]] for (uint r = 0u; r < BR; ++r) wbuf[r][tid] = m_buf[r];
    barrier();
    for (uint len = WG / 2u; len >= D_CHUNKS; len /= 2u) {
        if (tid < len) {
            [[unroll]] for (uint r = 0u; r < BR; ++r)
                wbuf[r][tid] = max(wbuf[r][tid], wbuf[r][tid + len]);
        }
        barrier();
    }
    float em[BR];
    [[unroll]] for (uint r = 0u; r < BR; ++r) em[r] = exp(m_buf[r] - wbuf[r][d_tid]);
    barrier();
    [[unroll]] for (uint r = 0u; r < BR; ++r) wbuf[r][tid] = em[r] * l_buf[r];
    barrier();
    for (uint len = WG / 2u; len >= D_CHUNKS; len /= 2u) {
        if (tid < len) {
            [[unroll]] for (uint r = 0u; r < BR; ++r) wbuf[r][tid] += wbuf[r][tid + len];
        }
        barrier();
    }
    [[unroll]] for (uint r = 0u; r < BR; ++r) l_buf[r] = wbuf[r][d_tid];
    [[unroll]] for (uint d = 0u; d < DV4_PER_THREAD; ++d) {
        [[unroll]] for (uint r = 0u; r < BR; ++r) wbufv4[r][tid] = em[r] * out_buf[r][d];
        barrier();
        for (uint len = WG / 2u; len >= D_CHUNKS; len /= 2u) {
            if (tid < len) {
                [[unroll]] for (uint r = 0u; r < BR; ++r) wbufv4[r][tid] += wbufv4[r][tid + len];
            }
            barrier();
        }
        [[unroll]] for (uint r = 0u; r < BR; ++r) out_buf[r][d] = wbufv4[r][d_tid];
        barrier();
    }

    if (tid >= D_CHUNKS) return;
    for (uint r = 0u; r < effBr; ++r) {
        const float factor = l_buf[r] < POS_MIN ? 1.0 / POS_MIN : 1.0 / l_buf[r];
        const uint first = dstBase + (row_tile_start + r) * p.dst_x;
        [[unroll]] for (uint d = 0u; d < DV4_PER_THREAD; ++d) {
            const uint slot = d * D_CHUNKS + d_tid;
            if (slot >= D_VEC4) continue;
            const vec4 o = out_buf[r][d] * factor;
            [[unroll]] for (uint k = 0u; k < 4u; ++k) {
                if (4u * slot + k < DEPTH) dst.data[first + 4u * slot + k] = $FLOAT$(o[k]);
            }
        }
    }
}
