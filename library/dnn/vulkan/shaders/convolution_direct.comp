#version 450
$EXTENSION$
$GEOMETRY_DEFINES$

$CONVOLUTION_BINDINGS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u) {
#else
    const uint tid = gl_GlobalInvocationID.x;
    if (tid < $N$u) {
#endif
        const uint dx = tid % uint(DST_X);
        const uint dy = (tid / uint(DST_X)) % uint(DST_Y);
        const uint dz = (tid / uint(DST_X * DST_Y)) % uint(DST_Z);
        const uint plane = tid / uint(DST_X * DST_Y * DST_Z);
        const uint fn = plane % uint(DST_CHANNEL);
        const uint bn = plane / uint(DST_CHANNEL);
        const uint grp = fn / uint(GROUP_DST_CH);
        const int x0 = int(dx) * STRIDE_X - PAD_X;
        const int y0 = int(dy) * STRIDE_Y - PAD_Y;
        const int z0 = int(dz) * STRIDE_Z - PAD_Z;
#if HAS_BIAS
        float acc = float(bias.data[fn]);
#else
        float acc = 0.0;
#endif
        for (uint c = 0u; c < uint(FILTER_CHANNEL); ++c) {
            const uint srcPlane = (bn * uint(GROUP) + grp) * uint(FILTER_CHANNEL) + c;
            const uint weightBase = (fn * uint(FILTER_CHANNEL) + c) * uint(KX * KY * KZ);
            for (uint fz = 0u; fz < uint(KZ); ++fz) {
                const int sz = z0 + int(fz) * DIL_Z;
                if (sz < 0 || sz >= SRC_Z) continue;
                for (uint fy = 0u; fy < uint(KY); ++fy) {
                    const int sy = y0 + int(fy) * DIL_Y;
                    if (sy < 0 || sy >= SRC_Y) continue;
                    for (uint fx = 0u; fx < uint(KX); ++fx) {
                        const int sx = x0 + int(fx) * DIL_X;
                        if (sx < 0 || sx >= SRC_X) continue;
                        const uint s = ((srcPlane * uint(SRC_Z) + uint(sz)) * uint(SRC_Y) +
                                        uint(sy)) * uint(SRC_X) + uint(sx);
                        const uint f = weightBase + (fz * uint(KY) + fy) * uint(KX) + fx;
                        acc += float(src.data[s]) * float(weight.data[f]);
                    }
                }
            }
        }
        const uint ox = dx;
        const uint oy = dy;
#if DIM == 3
        const uint oz = dz;
        const uint oCH = fn;
        const uint oBN = bn;
#else
        const uint oz = fn;
        const uint ow = bn;
#endif
        $FLOAT$ value = $FLOAT$(acc);
        $ACTIVATION$
        dst.data[tid] = value;
    }
}
