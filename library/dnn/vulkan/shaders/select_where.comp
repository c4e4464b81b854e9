#version 450
$EXTENSION$
layout(push_constant) uniform parameter
{
    uint n;
    uint global_size;
    uint dst_x;
    uint dst_y;
    uint dst_z;
    uint cond_stride_x;
    uint cond_stride_y;
    uint cond_stride_z;
    uint cond_stride_w;
    uint x_stride_x;
    uint x_stride_y;
    uint x_stride_z;
    uint x_stride_w;
    uint y_stride_x;
    uint y_stride_y;
    uint y_stride_z;
    uint y_stride_w;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Cond { $FLOAT$ data[]; } cond;
layout(std430, binding = 2) readonly buffer X { $FLOAT$ data[]; } x;
layout(std430, binding = 3) readonly buffer Y { $FLOAT$ data[]; } y;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
void main() {
    const uint n = p.n, global_size = p.global_size;
    const uint dst_x = p.dst_x, dst_y = p.dst_y, dst_z = p.dst_z;
    const uvec4 cs = uvec4(p.cond_stride_x, p.cond_stride_y, p.cond_stride_z, p.cond_stride_w);
    const uvec4 xs = uvec4(p.x_stride_x, p.x_stride_y, p.x_stride_z, p.x_stride_w);
    const uvec4 ys = uvec4(p.y_stride_x, p.y_stride_y, p.y_stride_z, p.y_stride_w);
    for (uint tid = gl_GlobalInvocationID.x; tid < n; tid += global_size) {
        const uint qx = tid / dst_x, qxy = qx / dst_y, qxyz = qxy / dst_z;
        const uvec4 o = uvec4(tid - qx * dst_x, qx - qxy * dst_y, qxy - qxyz * dst_z, qxyz);
        const uint ci = o.w * cs.w + o.z * cs.z + o.y * cs.y + o.x * cs.x;
        const uint xi = o.w * xs.w + o.z * xs.z + o.y * xs.y + o.x * xs.x;
        const uint yi = o.w * ys.w + o.z * ys.z + o.y * ys.y + o.x * ys.x;
        dst.data[tid] = (cond.data[ci] > $FLOAT$(0.5f)) ? x.data[xi] : y.data[yi];
    }
}
