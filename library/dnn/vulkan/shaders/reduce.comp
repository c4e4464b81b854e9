#version 450
$EXTENSION$
#if $USE_SUBGROUP$
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_clustered : require
#endif
// One reduction over a set of axes of the x, y, z, w view: every work group computes
// GROUP_COUNT outputs (local y), each with GROUP_SIZE lanes (local x) that stride
// over the reduced elements and then combine through subgroup operations or by
// halving the shared array. Output g enumerates the kept coordinates, reduction index
// t the reduced ones (x fastest in both); element index = sum of coordinate * stride,
// with the coordinate of axis a = (i / div[a]) % ext[a] (ext 1 for the other set).
layout(push_constant) uniform parameter {
    uint n; uint axis_size; uint groups; uint inverse_axis_size;
    uvec4 kept_div; uvec4 kept_ext; uvec4 reduced_div; uvec4 reduced_ext; uvec4 stride;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $GROUP_SIZE$, local_size_y = $GROUP_COUNT$) in;
#define MODE $MODE$
#define S $GROUP_SIZE$u
#define U $GROUP_COUNT$u
shared float wbuf[$WORK_GROUP_SIZE$];

#if MODE == 0 && $USEMAX$ == 0
#define INITIAL uintBitsToFloat(0x7F800000u)
#define PRE(v) (v)
#define PAIR(a, b) min(a, b)
#define SUBGROUP_OP subgroupMin
#define CLUSTERED_OP subgroupClusteredMin
#define POST(v) (v)
#elif MODE == 0
// The minimum as the negated maximum of the negated values.
#define INITIAL uintBitsToFloat(0x7F800000u)
#define PRE(v) (-(v))
#define PAIR(a, b) max(a, b)
#define SUBGROUP_OP subgroupMax
#define CLUSTERED_OP subgroupClusteredMax
#define POST(v) (-(v))
#elif MODE == 1
#define INITIAL uintBitsToFloat(0xFF800000u)
#define PRE(v) (v)
#define PAIR(a, b) max(a, b)
#define SUBGROUP_OP subgroupMax
#define CLUSTERED_OP subgroupClusteredMax
#define POST(v) (v)
#elif MODE == 3
#define INITIAL 1.0
#define PRE(v) (v)
#define PAIR(a, b) ((a) * (b))
#define SUBGROUP_OP subgroupMul
#define CLUSTERED_OP subgroupClusteredMul
#define POST(v) (v)
#elif MODE >= 2 && MODE <= 7
#define INITIAL 0.0
#if MODE == 5 || MODE == 7
#define PRE(v) ((v) * (v))
#elif MODE == 6
#define PRE(v) abs(v)
#else
#define PRE(v) (v)
#endif
#define PAIR(a, b) ((a) + (b))
#define SUBGROUP_OP subgroupAdd
#define CLUSTERED_OP subgroupClusteredAdd
#if MODE == 2
#define POST(v) ((v) * uintBitsToFloat(p.inverse_axis_size))
#elif MODE == 7
#define POST(v) sqrt(v)
#else
#define POST(v) (v)
#endif
#endif

uint elementIndex(uint i, uvec4 div, uvec4 ext) {
    const uvec4 c = (uvec4(i) / div) % ext;
    return c.x * p.stride.x + c.y * p.stride.y + c.z * p.stride.z + c.w * p.stride.w;
}

// Every invocation reaches every barrier: g is clamped, so surplus rows of the last
// group recompute and rewrite output n - 1.
void reduceGroup(uint j) {
    const uint l = gl_LocalInvocationID.x;
    const uint r = gl_LocalInvocationID.y;
    const uint g = min(j * U + r, p.n - 1u);
    const uint base = elementIndex(g, p.kept_div, p.kept_ext);
    float v = PRE(INITIAL);
    for (uint t = l; t < p.axis_size; t += S)
        v = PAIR(v, PRE(float(src.data[base + elementIndex(t, p.reduced_div, p.reduced_ext)])));
    const uint id = r * S + l;
    barrier();
    wbuf[id] = v;
#if $USE_SUBGROUP$
    // Subgroups are consecutive runs of the flattened local index; S, the subgroup
    // size and the cluster size are powers of two, so each run stays in one row.
    uint len = S;
    while (len > $SUBGROUP_SIZE$u) {
        barrier();
        v = wbuf[id];
        barrier();
        v = SUBGROUP_OP(v);
        barrier();
        if (subgroupElect()) wbuf[id / $SUBGROUP_SIZE$u] = v;
        len /= $SUBGROUP_SIZE$u;
    }
    if (len > 1u) {
        barrier();
        v = wbuf[id];
        barrier();
        v = CLUSTERED_OP(v, $CLUSTER_SIZE$u);
        barrier();
        if (id % len == 0u) wbuf[id / len] = v;
    }
    barrier();
    v = wbuf[r];
#else
    for (uint len = S; len > 1u;) {
        const uint h = (len + 1u) / 2u;
        barrier();
        if (l + h < len) wbuf[id] = PAIR(wbuf[id], wbuf[id + h]);
        len = h;
    }
    barrier();
    v = wbuf[r * S];
#endif
    if (l == 0u) dst.data[g] = $FLOAT$(POST(v));
}

void main() {
#if $NEED_DISPATCH_X_LOOP$
    for (uint j = gl_WorkGroupID.x; j < p.groups; j += gl_NumWorkGroups.x) reduceGroup(j);
#else
    reduceGroup(gl_WorkGroupID.x);
#endif
}
