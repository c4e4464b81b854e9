#version 450
$EXTENSION$
// Pad with a constant, by reflection or by the edge element, over up to four axes; a
// negative pad crops. Destination element t reads one source element (or the constant),
// so nothing outside the source is read. Along each axis the begin pad b comes from the
// pads buffer at run time (begin pads outermost first, then the end pads; the end pad
// follows from the extents): `lead` = max(b, 0) new positions, then the `kept` source
// elements from `skip` = max(-b, 0) on, then the rest; reflection and the edge refer to
// the kept elements, as the CPU layer's.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint dst_x; uint dst_y; uint dst_z; uint dst_w;
    uint src_x; uint src_y; uint src_z; uint src_w; uint pads_dim;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Pads { $FLOAT$ data[]; } pads;
layout(std430, binding = 3) readonly buffer Value { $FLOAT$ data[]; } value;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
#define $MODE$ 1

// The source position of destination position o along an axis of destination extent d,
// source extent s and begin pad b; -1 for the constant.
int sourceOf(int o, int d, int s, int b) {
    const int lead = max(b, 0), skip = max(-b, 0);
    const int kept = d - lead - max(d - s - b, 0);
    const int t = o - lead;
    if (t >= 0 && t < kept) return t + skip;
#if defined(PAD_CONSTANT)
    return -1;
#elif defined(PAD_EDGE)
    return (t < 0 ? 0 : kept - 1) + skip;
#else
    // Mirrored about the first and last kept elements, period 2 (kept - 1).
    const int u = abs(t);
    if (u < kept) return u + skip;
    if (kept == 1) return skip;
    const int c = u % (kept - 1);
    return ((u / (kept - 1)) % 2 == 1 ? kept - 1 - c : c) + skip;
#endif
}

// The begin pad of the k-th axis from the innermost (1 x ... 4 w); 0 past the rank.
int beginPad(uint k) { return p.pads_dim >= k ? int(pads.data[p.pads_dim - k]) : 0; }

void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint qx = t / p.dst_x, qy = qx / p.dst_y, qz = qy / p.dst_z;
        const int ix = sourceOf(int(t - qx * p.dst_x), int(p.dst_x), int(p.src_x), beginPad(1));
        const int iy = sourceOf(int(qx - qy * p.dst_y), int(p.dst_y), int(p.src_y), beginPad(2));
        const int iz = sourceOf(int(qy - qz * p.dst_z), int(p.dst_z), int(p.src_z), beginPad(3));
        const int iw = sourceOf(int(qz), int(p.dst_w), int(p.src_w), beginPad(4));
        if (ix < 0 || iy < 0 || iz < 0 || iw < 0) {
            dst.data[t] = value.data[0];
        } else {
            dst.data[t] = src.data[((uint(iw) * p.src_z + uint(iz)) * p.src_y + uint(iy)) * p.src_x + uint(ix)];
        }
    }
}
