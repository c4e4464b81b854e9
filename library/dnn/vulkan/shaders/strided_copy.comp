#version 450
$EXTENSION$
// Destination element tid (x fastest, then y, z, w) takes the source element at
// base + x * stride_x + y * stride_y + z * stride_z + w * stride_w: a permutation, a
// strided or reversed slice (negative strides) or a broadcast (stride 0). The memories
// are bound as windows of $THRESHOLD$ elements (dst_setter, src_getter).
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint dst_x; uint dst_y; uint dst_z;
    int stride_x; int stride_y; int stride_z; int stride_w; int base;
} p;
$BUFFERS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void dst_setter(uint index, $FLOAT$ value) {
$DST_SETTER$
}
$FLOAT$ src_getter(uint index) {
$SRC_GETTER$
}
void main() {
    for (uint tid = gl_GlobalInvocationID.x; tid < p.n; tid += p.global_size) {
        const uint qx = tid / p.dst_x;
        const uint qy = qx / p.dst_y;
        const uint ox = tid - qx * p.dst_x;
        const uint oy = qx - qy * p.dst_y;
        const uint ow = qy / p.dst_z;
        const uint oz = qy - ow * p.dst_z;
        const int source = p.base + int(ox) * p.stride_x + int(oy) * p.stride_y +
                           int(oz) * p.stride_z + int(ow) * p.stride_w;
        dst_setter(tid, src_getter(uint(source)));
    }
}
