#version 450
$EXTENSION$
// GatherND: destination element t is element e of the slice named by tuple
// q = t / slice; the tuple's batch is q / tuples_per_batch, and each of its
// $TUPLE$ coordinates is truncated toward zero and wrapped into its axis (a negative
// coordinate counts from the end, none reads outside the data).
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint slice; uint tuples_per_batch; uint batch_stride;
    uint extent0; uint extent1; uint extent2; uint extent3;
    uint stride0; uint stride1; uint stride2; uint stride3;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Indices { $FLOAT$ data[]; } indices;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
uint coordinate(uint tuple, uint k, uint extent, uint stride) {
    const int value = int(indices.data[tuple * $TUPLE$u + k]);
    return (uint(value + int(extent)) % extent) * stride;
}
void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint q = t / p.slice;
        uint offset = (q / p.tuples_per_batch) * p.batch_stride + (t - q * p.slice);
        offset += coordinate(q, 0u, p.extent0, p.stride0);
#if $TUPLE$ > 1
        offset += coordinate(q, 1u, p.extent1, p.stride1);
#endif
#if $TUPLE$ > 2
        offset += coordinate(q, 2u, p.extent2, p.stride2);
#endif
#if $TUPLE$ > 3
        offset += coordinate(q, 3u, p.extent3, p.stride3);
#endif
        dst.data[t] = src.data[offset];
    }
}
