#version 450
$EXTENSION$
#define HAS_C $HAS_C$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
$GEMM_BINDINGS$
layout(push_constant) uniform ScalarAArguments {
    uint n, aZ, aW, bZ, bW, dstZ, dstW, cColumnStep;
    // A chunk's element offsets within its windows (C's when one value per column).
    uint aAdjust, bAdjust, dstAdjust, cOffset;
    float alpha, beta;
} args;

void main() {
    const uint stride = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    for (uint wi = gl_WorkGroupID.z; wi < args.dstW; wi += gl_NumWorkGroups.z) {
    for (uint zi = gl_WorkGroupID.y; zi < args.dstZ; zi += gl_NumWorkGroups.y) {
        const uint aIndex =
            (args.aW == 1u ? 0u : wi) * args.aZ + (args.aZ == 1u ? 0u : zi) + args.aAdjust;
        const uint bBase =
            ((args.bW == 1u ? 0u : wi) * args.bZ + (args.bZ == 1u ? 0u : zi)) * args.n +
            args.bAdjust;
        const uint dBase = (wi * args.dstZ + zi) * args.n + args.dstAdjust;
        const float a = float(opA.data[aIndex]);
        for (uint ni = gl_GlobalInvocationID.x; ni < args.n; ni += stride) {
            float v = a * float(opB.data[bBase + ni]) * args.alpha;
#if HAS_C
            v += args.beta * float(opC.data[ni * args.cColumnStep + args.cOffset]);
#endif
            dst.data[dBase + ni] = $FLOAT$(v);
        }
    }
    }
}
