#version 450
$EXTENSION$
// The first stage of the col2im transposed convolution: column[bg][m][p] for batch item
// and group bg = n * groups + g, row m = (c' * kh + ky) * kw + kx of the group's weight
// and input pixel p, the sum over the group's k input channels (ascending) of
// weight[g * k + j][m] * input[bg * k + j][p], in 32-bit float.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint m; uint pixels; uint k; uint groups;
} p;
layout(std430, binding = 0) writeonly buffer Column { float data[]; } column;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Weight { $FLOAT$ data[]; } weight;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint q = t / p.pixels, pixel = t - q * p.pixels;
        const uint bg = q / p.m, row = q - bg * p.m;
        const uint g = bg % p.groups;
        float sum = 0.0;
        for (uint j = 0u; j < p.k; ++j)
            sum += float(weight.data[(g * p.k + j) * p.m + row]) *
                   float(src.data[(bg * p.k + j) * p.pixels + pixel]);
        column.data[t] = sum;
    }
}
