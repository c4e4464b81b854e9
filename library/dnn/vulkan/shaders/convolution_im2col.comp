#version 450
$EXTENSION$
#define LOCAL_SIZE $LOCAL_SIZE$
#define INVOCATION_X $INVOCATION_X$
#define INVOCATION_Y $INVOCATION_Y$
#define BLOCK_SIZE_CH $BLOCK_SIZE_CH$
#define BLOCK_SIZE_N $BLOCK_SIZE_N$
#define BLOCK_SIZE_K $BLOCK_SIZE_K$
$GEOMETRY_DEFINES$
#define BATCH_SIZE $BATCH_SIZE$
#define USE_WEIGHT_BUF $USE_WEIGHT_BUF$
#define STAGE_IN_SHARED $STAGE_IN_SHARED$
#define KVOL (KX * KY * KZ)
#define IM2COL_UNIT (KVOL * FILTER_CHANNEL)
#define SPATIAL (DST_X * DST_Y * DST_Z)
#define SRC_SPATIAL (SRC_X * SRC_Y * SRC_Z)
#define BLOCK_IN_GROUP ((GROUP_DST_CH + BLOCK_SIZE_CH - 1) / BLOCK_SIZE_CH)
#define BLOCK_COUNT_CH (BLOCK_IN_GROUP * GROUP)
#define BLOCK_COUNT_N ((SPATIAL + BLOCK_SIZE_N - 1) / BLOCK_SIZE_N)
#define BLOCK_COUNT_M (BLOCK_COUNT_CH * BATCH_SIZE)
#define BLOCK_UNIT_N (BLOCK_SIZE_N / 4)
#define BLOCK_UNIT_K (BLOCK_SIZE_K / 4)
#define WEIGHT_BUF_N (BLOCK_SIZE_CH * BLOCK_UNIT_K)
#define CH_THREAD_INC (LOCAL_SIZE / BLOCK_UNIT_N)
#define CH_PER_THREAD ((BLOCK_SIZE_CH + CH_THREAD_INC - 1) / CH_THREAD_INC)

$CONVOLUTION_BINDINGS$
layout(local_size_x = LOCAL_SIZE) in;

#if STAGE_IN_SHARED
shared vec4 im2col_buf[BLOCK_SIZE_K][BLOCK_UNIT_N];
#if USE_WEIGHT_BUF
shared vec4 weight_buf[BLOCK_SIZE_CH][BLOCK_UNIT_K];
#endif
#endif

// Row k of the im2col matrix at the invocation's four output positions, whose first
// taps are at (ox, oy, oz) of the input (inside: positions within the output); taps
// in the padding and positions past the output are 0. `base` is the offset of the
// group's first input channel of the batch item.
vec4 load_src(uint base, ivec4 ox, ivec4 oy, ivec4 oz, bvec4 inside, uint k) {
    vec4 result = vec4(0.0);
    if (k >= uint(IM2COL_UNIT)) return result;
    const uint lci = k / uint(KVOL);
    const uint tap = k % uint(KVOL);
    const ivec4 sx = ox + int(tap % uint(KX)) * DIL_X;
    const ivec4 sy = oy + int((tap / uint(KX)) % uint(KY)) * DIL_Y;
    const ivec4 sz = oz + int(tap / uint(KX * KY)) * DIL_Z;
    const bvec4 valid = bvec4(uvec4(inside) & uvec4(greaterThanEqual(sx, ivec4(0))) &
                              uvec4(lessThan(sx, ivec4(SRC_X))) &
                              uvec4(greaterThanEqual(sy, ivec4(0))) &
                              uvec4(lessThan(sy, ivec4(SRC_Y))) &
                              uvec4(greaterThanEqual(sz, ivec4(0))) &
                              uvec4(lessThan(sz, ivec4(SRC_Z))));
    const uvec4 offset = uvec4((sz * SRC_Y + sy) * SRC_X + sx) + base + lci * uint(SRC_SPATIAL);
    for (uint i = 0u; i < 4u; ++i) {
        if (valid[i]) result[i] = float(src.data[offset[i]]);
    }
    return result;
}

// Weights k .. k + 3 of channel z of the group; 0 past the channels or the row.
vec4 load_weight(uint grp, uint z, uint k) {
    vec4 result = vec4(0.0);
    if (z >= uint(GROUP_DST_CH)) return result;
    const uint offset = (grp * uint(GROUP_DST_CH) + z) * uint(IM2COL_UNIT);
    for (uint i = 0u; i < 4u; ++i) {
        if (k + i < uint(IM2COL_UNIT)) result[i] = float(weight.data[offset + k + i]);
    }
    return result;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint id0 = tid / uint(BLOCK_UNIT_N);
    const uint id1 = tid % uint(BLOCK_UNIT_N);
    for (uint gidy = gl_WorkGroupID.y; gidy < uint(BLOCK_COUNT_M); gidy += uint(INVOCATION_Y)) {
        for (uint gidx = gl_WorkGroupID.x; gidx < uint(BLOCK_COUNT_N);
             gidx += uint(INVOCATION_X)) {
            const uint nid = gidx * uint(BLOCK_SIZE_N);
            const uint bn = gidy / uint(BLOCK_COUNT_CH);
            const uint grp = (gidy % uint(BLOCK_COUNT_CH)) / uint(BLOCK_IN_GROUP);
            const uint dch_base = (gidy % uint(BLOCK_IN_GROUP)) * uint(BLOCK_SIZE_CH);
            // The first taps of this invocation's four positions, computed once per tile.
            ivec4 ox, oy, oz;
            bvec4 inside;
            for (uint i = 0u; i < 4u; ++i) {
                const uint n = nid + id1 * 4u + i;
                inside[i] = n < uint(SPATIAL);
                ox[i] = int(n % uint(DST_X)) * STRIDE_X - PAD_X;
                oy[i] = int((n / uint(DST_X)) % uint(DST_Y)) * STRIDE_Y - PAD_Y;
                oz[i] = int(n / uint(DST_X * DST_Y)) * STRIDE_Z - PAD_Z;
            }
            const uint src_base =
                (bn * uint(GROUP) + grp) * uint(FILTER_CHANNEL) * uint(SRC_SPATIAL);
            vec4 sum[CH_PER_THREAD];
            for (uint zz = 0u; zz < uint(CH_PER_THREAD); ++zz) {
#if HAS_BIAS
                const uint mid = min(dch_base + id0 + zz * uint(CH_THREAD_INC),
                                     uint(GROUP_DST_CH) - 1u);
                sum[zz] = vec4(float(bias.data[grp * uint(GROUP_DST_CH) + mid]));
#else
                sum[zz] = vec4(0.0);
#endif
            }
#if STAGE_IN_SHARED
            for (uint k = 0u; k < uint(IM2COL_UNIT); k += uint(BLOCK_SIZE_K)) {
                for (uint id = id0; id < uint(BLOCK_SIZE_K); id += uint(CH_THREAD_INC))
                    im2col_buf[id][id1] = load_src(src_base, ox, oy, oz, inside, k + id);
#if USE_WEIGHT_BUF
                for (uint id = tid; id < uint(WEIGHT_BUF_N); id += uint(LOCAL_SIZE)) {
                    const uint zi = id / uint(BLOCK_UNIT_K);
                    const uint kk = id % uint(BLOCK_UNIT_K);
                    weight_buf[zi][kk] = load_weight(grp, dch_base + zi, k + kk * 4u);
                }
#endif
                barrier();
                for (uint kk = 0u; kk < uint(BLOCK_UNIT_K); ++kk) {
                    const vec4 s0 = im2col_buf[kk * 4u + 0u][id1];
                    const vec4 s1 = im2col_buf[kk * 4u + 1u][id1];
                    const vec4 s2 = im2col_buf[kk * 4u + 2u][id1];
                    const vec4 s3 = im2col_buf[kk * 4u + 3u][id1];
                    for (uint zz = 0u; zz < uint(CH_PER_THREAD); ++zz) {
                        const uint zi = id0 + zz * uint(CH_THREAD_INC);
#if USE_WEIGHT_BUF
                        const vec4 w = weight_buf[zi][kk];
#else
                        const vec4 w = load_weight(grp, dch_base + zi, k + kk * 4u);
#endif
                        sum[zz] += s0 * w.x + s1 * w.y + s2 * w.z + s3 * w.w;
                    }
                }
                barrier();
            }
#else
            // Channels past the group read the group's last one; they are not stored.
            uint weight_row[CH_PER_THREAD];
            for (uint zz = 0u; zz < uint(CH_PER_THREAD); ++zz) {
                const uint zi =
                    min(dch_base + id0 + zz * uint(CH_THREAD_INC), uint(GROUP_DST_CH) - 1u);
                weight_row[zz] = (grp * uint(GROUP_DST_CH) + zi) * uint(IM2COL_UNIT);
            }
            for (uint k = 0u; k < uint(IM2COL_UNIT); ++k) {
                const vec4 s = load_src(src_base, ox, oy, oz, inside, k);
                for (uint zz = 0u; zz < uint(CH_PER_THREAD); ++zz)
                    sum[zz] += s * float(weight.data[weight_row[zz] + k]);
            }
#endif
            const uint nid_base = nid + id1 * 4u;
            for (uint zz = 0u; zz < uint(CH_PER_THREAD); ++zz) {
                const uint mid = dch_base + id0 + zz * uint(CH_THREAD_INC);
                if (mid >= uint(GROUP_DST_CH)) break;
                const uint channel = grp * uint(GROUP_DST_CH) + mid;
                const uint dst_offset = (bn * uint(DST_CHANNEL) + channel) * uint(SPATIAL);
                for (uint i = 0u; i < 4u; ++i) {
                    const uint n = nid_base + i;
                    if (n >= uint(SPATIAL)) break;
                    const uint ox = n % uint(DST_X);
                    const uint oy = (n / uint(DST_X)) % uint(DST_Y);
#if DIM == 3
                    const uint oz = n / uint(DST_X * DST_Y);
                    const uint oCH = channel;
                    const uint oBN = bn;
#else
                    const uint oz = channel;
                    const uint ow = bn;
#endif
                    $FLOAT$ value = $FLOAT$(sum[zz][i]);
                    $ACTIVATION$
                    dst.data[dst_offset + n] = value;
                }
            }
        }
    }
}
