#version 450
$EXTENSION$
layout(push_constant) uniform parameter {
    uint n; uint dst_x; uint dst_y; uint src_x; uint src_y;
    uint kernel_w; uint kernel_h; uint padding_left; uint padding_top;
    uint padding_right; uint padding_bottom; uint stride_w; uint stride_h;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
#define $OP_MODE$ 1
void pool(uint tid) {
    const uint ox = tid % p.dst_x;
    const uint t = tid / p.dst_x;
    const uint oy = t % p.dst_y;
    const uint base = (t / p.dst_y) * p.src_y * p.src_x;
    const int kx = int(ox * p.stride_w) - int(p.padding_left);
    const int ky = int(oy * p.stride_h) - int(p.padding_top);
    const int y0 = max(0, ky), y1 = min(ky + int(p.kernel_h), int(p.src_y));
    const int x0 = max(0, kx), x1 = min(kx + int(p.kernel_w), int(p.src_x));
#ifdef OPMODE_MAX
    float r = uintBitsToFloat(0xFF800000u);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) r = max(r, float(src.data[base + uint(y) * p.src_x + uint(x)]));
#else
    float r = 0.0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) r += float(src.data[base + uint(y) * p.src_x + uint(x)]);
#if $COUNT_INCLUDE_PAD$
    const int h = min(int(p.kernel_h), int(p.src_y + p.padding_bottom) - ky);
    const int w = min(int(p.kernel_w), int(p.src_x + p.padding_right) - kx);
    r = r / float(max(h, 0) * max(w, 0));
#else
    r = r / float(max(y1 - y0, 0) * max(x1 - x0, 0));
#endif
#endif
    dst.data[tid] = $FLOAT$(r);
}
void main() {
#if $NEED_DISPATCH_LOOP$
    const uint step = gl_NumWorkGroups.x * $WORK_GROUP_SIZE$;
    for (uint tid = gl_GlobalInvocationID.x; tid < p.n; tid += step) pool(tid);
#else
    if (gl_GlobalInvocationID.x < p.n) pool(gl_GlobalInvocationID.x);
#endif
}
