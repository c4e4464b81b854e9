#version 450
$EXTENSION$
// Lp and mean-variance normalization, second pass: every element from the (coef,
// origin, bias) of its slice, y = (x - origin) * coef + bias, in 32-bit floats. The element index
// splits over the folded groups; the kept groups' positions give the slice.
layout(push_constant) uniform parameter {
    uint kept[4];
    uint reduced[4];
    uint total;  // elements
    uint step;   // invocations of the dispatch: the loop's stride
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Prm { float data[]; } prm;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

void main() {
    for (uint i = gl_GlobalInvocationID.x; i < p.total; i += p.step) {
        uint rest = i, slice = 0u, scale = 1u;
        for (int g = 0; g < 4; ++g) {
            const uint extent = p.kept[g] * p.reduced[g];
            const uint position = rest % extent;
            rest /= extent;
            if (p.reduced[g] == 1u) {
                slice += position * scale;
                scale *= p.kept[g];
            }
        }
        const float coef = prm.data[3u * slice], origin = prm.data[3u * slice + 1u];
        dst.data[i] = $FLOAT$((float(src.data[i]) - origin) * coef + prm.data[3u * slice + 2u]);
    }
}
