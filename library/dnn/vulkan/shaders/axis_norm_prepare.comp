#version 450
$EXTENSION$
$SUBGROUP_EXTENSION$
// Lp and mean-variance normalization, first pass: the work group of one slice (the
// elements that share their kept coordinates) reduces it to three 32-bit floats (coef,
// origin, bias), from which the body computes (x - origin) * coef + bias. L1: coef
// 1 / sum|x|; L2: 1 / sqrt(sum x*x); both with origin and bias 0. Mean-variance: the
// origin is the slice's first element, the mean m is taken relative to it, coef is 1 /
// sqrt of the mean squared deviation from m and bias -m * coef: a constant slice gives
// exactly 0 (no rounding residue under the square root) and a large mean keeps its
// small spread. A statistic that is not positive gives coef 0 (zeros). Work groups
// loop over the slices.
layout(push_constant) uniform parameter {
    uint kept[4];     // per folded group: the kept extent (1 for a reduced group)
    uint reduced[4];  // the reduced extent (1 for a kept group)
    uint stride[4];   // elements between neighbouring positions of the group
} p;
layout(std430, binding = 0) writeonly buffer Dst { float data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$SUBGROUP_SHARED$

#define WG $WORK_GROUP_SIZE$u
#define MODE $MODE$

// The element `id` of the slice that starts at `base`.
float loadSlice(uint base, uint id) {
    uint offset = base;
    for (int g = 0; g < 4; ++g) {
        offset += (id % p.reduced[g]) * p.stride[g];
        id /= p.reduced[g];
    }
    return float(src.data[offset]);
}

void main() {
    const uint lane = $SUBGROUP_INVOCATION_ID$;
    const uint slices = p.kept[0] * p.kept[1] * p.kept[2] * p.kept[3];
    const uint count = p.reduced[0] * p.reduced[1] * p.reduced[2] * p.reduced[3];
    for (uint gid = gl_WorkGroupID.x; gid < slices; gid += gl_NumWorkGroups.x) {
        uint base = 0u, rest = gid;
        for (int g = 0; g < 4; ++g) {
            base += (rest % p.kept[g]) * p.stride[g];
            rest /= p.kept[g];
        }
        float value = 0.0;
#if MODE == 2
        const float first = float(src.data[base]);
        for (uint id = lane; id < count; id += WG) value += loadSlice(base, id) - first;
#else
        for (uint id = lane; id < count; id += WG) {
            const float v = loadSlice(base, id);
#if MODE == 0
            value += abs(v);
#else
            value += v * v;
#endif
        }
#endif
#define REDUCE_ACCUMULATOR value
#define REDUCE_COMBINATOR 0
#define REDUCE_BROADCAST
$SUBGROUP_REDUCE$
        float coef = 0.0, origin = 0.0, bias = 0.0;
#if MODE == 2
        // The mean relative to the first element, then the squared deviations from it.
        const float offsetMean = value / float(count);
        value = 0.0;
        for (uint id = lane; id < count; id += WG) {
            const float d = loadSlice(base, id) - first - offsetMean;
            value += d * d;
        }
$SUBGROUP_REDUCE$
        const float variance = value / float(count);
        if (variance > 0.0) coef = inversesqrt(variance);
        origin = first;
        bias = -offsetMean * coef;
#elif MODE == 1
        if (value > 0.0) coef = inversesqrt(value);
#else
        if (value > 0.0) coef = 1.0 / value;
#endif
#undef REDUCE_ACCUMULATOR
#undef REDUCE_COMBINATOR
#undef REDUCE_BROADCAST
        if (gl_LocalInvocationID.x == 0u) {
            dst.data[3u * gid] = coef;
            dst.data[3u * gid + 1u] = origin;
            dst.data[3u * gid + 2u] = bias;
        }
    }
}
