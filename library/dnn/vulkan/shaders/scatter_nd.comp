#version 450
$EXTENSION$
// ScatterND: index tuple j (k = $TUPLE$ coordinates, truncated toward zero, a negative
// one counting from the end of its axis) names slice row(j) of the output; a tuple
// outside the data names none and is skipped, so nothing outside the output is read or
// written. Replacement runs one invocation per update element over an output already
// holding the data, the last tuple naming a slice winning (as on the CPU). Addition and
// multiplication run one invocation per output element, which starts from the data
// and applies the updates of every tuple naming its slice in tuple order, the CPU's
// order, so repeated tuples give the CPU's result bit for bit.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint slice; uint tuples;
    uint e0; uint e1; uint e2; uint e3; uint s0; uint s1; uint s2; uint s3;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Updates { $FLOAT$ data[]; } updates;
layout(std430, binding = 3) readonly buffer Indices { $FLOAT$ data[]; } indices;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
#define $REDUCTION$ 1

// The slice row tuple j names; -1 outside the data.
int rowOf(uint j) {
    const uint extent[4] = uint[4](p.e0, p.e1, p.e2, p.e3);
    const uint stride[4] = uint[4](p.s0, p.s1, p.s2, p.s3);
    int row = 0;
    for (uint m = 0u; m < $TUPLE$u; ++m) {
        int c = int(indices.data[j * $TUPLE$u + m]);
        if (c < 0) c += int(extent[m]);
        if (c < 0 || c >= int(extent[m])) return -1;
        row += c * int(stride[m]);
    }
    return row;
}

void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint q = t / p.slice;
        const uint e = t - q * p.slice;
#ifdef SCATTER_NONE
        const int row = rowOf(q);
        if (row < 0) continue;
        bool later = false;
        for (uint j = q + 1u; j < p.tuples && !later; ++j) later = rowOf(j) == row;
        if (!later) dst.data[uint(row) * p.slice + e] = updates.data[t];
#else
        float v = float(src.data[t]);
        for (uint j = 0u; j < p.tuples; ++j) {
            if (rowOf(j) != int(q)) continue;
#ifdef SCATTER_ADD
            v = v + float(updates.data[j * p.slice + e]);
#else
            v = v * float(updates.data[j * p.slice + e]);
#endif
        }
        dst.data[t] = $FLOAT$(v);
#endif
    }
}
