#version 450
$EXTENSION$
// ArgMin (MODE 0) or ArgMax (MODE 1) along one axis of inner size D and length L:
// a work group of LOCAL_SIZE_X outputs (neighbours in memory) by LOCAL_SIZE_Y
// invocations along the axis. With an inner size of 1 an output's axis is one
// contiguous row and its neighbours' rows lie L apart, so a group takes one output
// and spreads its invocations along that row.
// Invocations of a partly filled last group compute a clamped output and do not
// store it, so that every invocation reaches every barrier.
layout(push_constant) uniform parameter {
    uint n; uint src_align_adj_offset; uint dst_align_adj_offset;
    uint axis_size; uint inner_size; uint outer_size;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $LOCAL_SIZE_X$, local_size_y = $LOCAL_SIZE_Y$) in;
#define X $LOCAL_SIZE_X$u
#define Y $LOCAL_SIZE_Y$u
#define MODE $MODE$
#define LAST $SELECT_LAST_INDEX$
shared uint wbuf0[X * Y];
shared float wbuf1[X * Y];

// Whether candidate c replaces the best value b of a scan in increasing position.
bool replaces(float b, float c) {
#if MODE == 0 && LAST == 0
    return b > c;
#elif MODE == 0
    return b >= c;
#elif LAST == 0
    return b < c;
#else
    return b <= c;
#endif
}

// Whether (c, ci) wins over (b, bi) when two partial results meet.
bool wins(float b, uint bi, float c, uint ci) {
#if LAST == 0
    if (b == c) return ci < bi;
#else
    if (b == c) return ci > bi;
#endif
#if MODE == 0
    return c < b;
#else
    return c > b;
#endif
}

void argGroup(uint first) {
    const uint lx = gl_LocalInvocationID.x;
    const uint ly = gl_LocalInvocationID.y;
    const uint d = min(first + lx, p.n - 1u);
    const uint base = p.src_align_adj_offset + (d / p.inner_size) * p.axis_size * p.inner_size +
                      d % p.inner_size;
    float best = float(src.data[base]);
    uint index = 0u;
    for (uint a = ly; a < p.axis_size; a += Y) {
        const float c = float(src.data[base + a * p.inner_size]);
        if (replaces(best, c)) {
            best = c;
            index = a;
        }
    }
    const uint id = ly * X + lx;
    barrier();
    wbuf0[id] = index;
    wbuf1[id] = best;
    for (uint s = Y / 2u; s > 0u; s /= 2u) {
        barrier();
        if (ly < s && wins(wbuf1[id], wbuf0[id], wbuf1[id + s * X], wbuf0[id + s * X])) {
            wbuf0[id] = wbuf0[id + s * X];
            wbuf1[id] = wbuf1[id + s * X];
        }
    }
    barrier();
    if (ly == 0u && first + lx < p.n) dst.data[p.dst_align_adj_offset + d] = $FLOAT$(float(wbuf0[lx]));
}

void main() {
#if $NEED_DISPATCH_LOOP$
    for (uint first = gl_WorkGroupID.x * X; first < p.n; first += gl_NumWorkGroups.x * X)
        argGroup(first);
#else
    argGroup(gl_WorkGroupID.x * X);
#endif
}
