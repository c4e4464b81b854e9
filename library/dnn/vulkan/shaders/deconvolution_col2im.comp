#version 450
$EXTENSION$
// The second stage of the col2im transposed convolution: output (n, c, oy, ox) is
// bias[c] plus the column entries of the taps that land on it, those of input pixel
// (iy, ix) and kernel tap (ky, kx) with oy + pad_top = iy * stride_h + ky and
// ox + pad_left = ix * stride_w + kx, at ((bc * kh + ky) * kw + kx) * pixels + iy * src_x
// + ix for bc = n * dst_z + c.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint dst_x; uint dst_y; uint dst_z; uint src_x; uint src_y;
    uint kw; uint kh; uint pad_top; uint pad_left; uint stride_h; uint stride_w;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Column { float data[]; } column;
#if $HAS_BIAS$
layout(std430, binding = 2) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    const uint pixels = p.src_x * p.src_y;
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint qx = t / p.dst_x, bc = qx / p.dst_y;
        const uint ox = t - qx * p.dst_x, oy = qx - bc * p.dst_y;
#if $HAS_BIAS$
        float sum = float(bias.data[bc % p.dst_z]);
#else
        float sum = 0.0;
#endif
        const uint py = oy + p.pad_top, px = ox + p.pad_left;
        for (uint ky = py % p.stride_h; ky < p.kh && ky <= py; ky += p.stride_h) {
            const uint iy = (py - ky) / p.stride_h;
            if (iy >= p.src_y) continue;
            for (uint kx = px % p.stride_w; kx < p.kw && kx <= px; kx += p.stride_w) {
                const uint ix = (px - kx) / p.stride_w;
                if (ix >= p.src_x) continue;
                sum += column.data[((bc * p.kh + ky) * p.kw + kx) * pixels + iy * p.src_x + ix];
            }
        }
        dst.data[t] = $FLOAT$(sum);
    }
}
