#version 450
$EXTENSION$
layout(local_size_x = 64) in;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Partial { float data[]; } partial;
layout(push_constant) uniform ReductionArguments {
    uint count, groups;
} args;

void main() {
    const uint e = gl_GlobalInvocationID.x;
    if (e >= args.count) return;
    float sum = 0.0;
    for (uint g = 0u; g < args.groups; ++g) sum += partial.data[g * args.count + e];
    dst.data[e] = $FLOAT$(sum);
}
