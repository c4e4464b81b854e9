#version 450
$EXTENSION$
// Gather along one axis: destination element (o, j, e) (outer, index, inner; inner
// fastest) is source element (o, pos, e), pos the j-th index truncated toward zero and
// wrapped into [0, axis): a negative index counts from the end, and no index reads
// outside the axis.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint inner; uint indices; uint axis;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Indices { $FLOAT$ data[]; } indices;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint q = t / p.inner;
        const uint e = t - q * p.inner;
        const uint o = q / p.indices;
        const uint j = q - o * p.indices;
        const uint pos = uint(int(indices.data[j]) + int(p.axis)) % p.axis;
        dst.data[t] = src.data[(o * p.axis + pos) * p.inner + e];
    }
}
