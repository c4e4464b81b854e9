#version 450
$EXTENSION$
// Two-dimensional transposed convolution, one invocation per output value: output
// (n, c, oy, ox) gathers the input pixels and kernel taps that land on it,
//   bias[c] + sum over the group's input channels ci and the taps (ky, kx) with
//   oy + pad_top = iy * stride_h + ky and ox + pad_left = ix * stride_w + kx of
//   weight[ci][c mod cg][ky][kx] * input[n][ci][iy][ix],
// in 32-bit float (also in the half build). The weight is [ci, cg, kh, kw] with cg
// output channels per group and kg input channels per group.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint dst_x; uint dst_y; uint dst_z; uint src_x; uint src_y;
    uint src_z; uint kw; uint kh; uint cg; uint kg; uint pad_top; uint pad_left;
    uint stride_h; uint stride_w;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Weight { $FLOAT$ data[]; } weight;
#if $HAS_BIAS$
layout(std430, binding = 3) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint qx = t / p.dst_x, qy = qx / p.dst_y, qz = qy / p.dst_z;
        const uint ox = t - qx * p.dst_x, oy = qx - qy * p.dst_y, c = qy - qz * p.dst_z;
        const uint g = c / p.cg, cc = c - g * p.cg;
#if $HAS_BIAS$
        float sum = float(bias.data[c]);
#else
        float sum = 0.0;
#endif
        const uint py = oy + p.pad_top, px = ox + p.pad_left;
        for (uint k = 0u; k < p.kg; ++k) {
            const uint ci = g * p.kg + k;
            const uint w0 = (ci * p.cg + cc) * p.kh;
            const uint s0 = (qz * p.src_z + ci) * p.src_y;
            for (uint ky = py % p.stride_h; ky < p.kh && ky <= py; ky += p.stride_h) {
                const uint iy = (py - ky) / p.stride_h;
                if (iy >= p.src_y) continue;
                for (uint kx = px % p.stride_w; kx < p.kw && kx <= px; kx += p.stride_w) {
                    const uint ix = (px - kx) / p.stride_w;
                    if (ix >= p.src_x) continue;
                    sum += float(weight.data[(w0 + ky) * p.kw + kx]) *
                           float(src.data[(s0 + iy) * p.src_x + ix]);
                }
            }
        }
        dst.data[t] = $FLOAT$(sum);
    }
}
