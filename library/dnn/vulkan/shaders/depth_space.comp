#version 450
$EXTENSION$
// DepthToSpace (DCR and CRD orders) and SpaceToDepth: each destination element copies
// the one source element its coordinates name, as stored (bit for bit). b is the block
// size; a channel's block offsets are (row i, column j).
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint dst_x; uint dst_y; uint dst_z;
    uint src_x; uint src_y; uint src_z; uint b;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
#define $MODE$ 1
void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint qx = t / p.dst_x, qy = qx / p.dst_y, qz = qy / p.dst_z;
        const uint ox = t - qx * p.dst_x, oy = qx - qy * p.dst_y, oz = qy - qz * p.dst_z;
#ifdef MODE_SPACE_TO_DEPTH
        // Destination channel (i * b + j) * src_z + c takes (c, oy * b + i, ox * b + j).
        const uint block = oz / p.src_z;
        const uint iz = oz - block * p.src_z;
        const uint i = block / p.b;
        const uint ix = ox * p.b + (block - i * p.b), iy = oy * p.b + i;
#else
        const uint iy = oy / p.b, ix = ox / p.b;
        const uint i = oy - iy * p.b, j = ox - ix * p.b;
#ifdef MODE_DCR
        const uint iz = (i * p.b + j) * p.dst_z + oz;
#else
        const uint iz = (oz * p.b + i) * p.b + j;
#endif
#endif
        dst.data[t] = src.data[((qz * p.src_z + iz) * p.src_y + iy) * p.src_x + ix];
    }
}
