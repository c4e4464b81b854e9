#version 450
$EXTENSION$
// Depthwise convolution on the Pack4 layout: one invocation per output vector of four
// channels, source and repacked weights read as vectors (one vector multiply-add a
// tap), the bias read per channel so that nothing past its C values is read. Bounds
// tests are compiled in only for an axis with a pad or an overhang.
#define DST_X $DST_X$
#define DST_Y $DST_Y$
#define DST_Z $DST_Z$
#define DST_W $DST_W$
#define SRC_X $SRC_X$
#define SRC_Y $SRC_Y$
#define FILTER_X $FILTER_X$
#define FILTER_Y $FILTER_Y$
#define CHANNELS $CHANNELS$
#define HAS_BIAS $HAS_BIAS$
#define PADDING_LEFT $PADDING_LEFT$
#define PADDING_TOP $PADDING_TOP$
#define STRIDE_W $STRIDE_W$
#define STRIDE_H $STRIDE_H$
#define DILATION_W $DILATION_W$
#define DILATION_H $DILATION_H$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#define OVERHANG_Y ((DST_Y - 1) * STRIDE_H + (FILTER_Y - 1) * DILATION_H - PADDING_TOP >= SRC_Y)
#define OVERHANG_X ((DST_X - 1) * STRIDE_W + (FILTER_X - 1) * DILATION_W - PADDING_LEFT >= SRC_X)

layout(std430, binding = 0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT4$ data[]; } src;
layout(std430, binding = 2) readonly buffer Weight { $FLOAT4$ data[]; } weight;
#if HAS_BIAS
layout(std430, binding = 3) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
$ACTIVATION_LAYOUTS$
layout(local_size_x = $WORK_GROUP_SIZE$) in;

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u) {
#else
    const uint tid = gl_GlobalInvocationID.x;
    if (tid < $N$u) {
#endif
        const uint ox = tid % uint(DST_X);
        const uint oy = (tid / uint(DST_X)) % uint(DST_Y);
        const uint bnfn = (tid / uint(DST_X)) / uint(DST_Y);
        const uint fn = bnfn % uint(DST_Z);
        const uint bn = bnfn / uint(DST_Z);
#if ACTIVATION_WITH_POS
        const uint oz = fn;
        const uint ow = bn;
#endif
        $FLOAT4$ value = $FLOAT4$(0.0);
#if HAS_BIAS
        for (uint l = 0u; l < 4u; ++l)
            if (4u * fn + l < uint(CHANNELS)) value[l] = bias.data[4u * fn + l];
#endif
        for (uint fy = 0u; fy < uint(FILTER_Y); ++fy) {
            const int py = int(oy) * STRIDE_H + int(fy) * DILATION_H - PADDING_TOP;
#if PADDING_TOP > 0 && OVERHANG_Y
            if (py < 0 || py >= SRC_Y) continue;
#elif PADDING_TOP > 0
            if (py < 0) continue;
#elif OVERHANG_Y
            if (py >= SRC_Y) continue;
#endif
            for (uint fx = 0u; fx < uint(FILTER_X); ++fx) {
                const int px = int(ox) * STRIDE_W + int(fx) * DILATION_W - PADDING_LEFT;
#if PADDING_LEFT > 0 && OVERHANG_X
                if (px < 0 || px >= SRC_X) continue;
#elif PADDING_LEFT > 0
                if (px < 0) continue;
#elif OVERHANG_X
                if (px >= SRC_X) continue;
#endif
                value += src.data[(bnfn * uint(SRC_Y) + uint(py)) * uint(SRC_X) + uint(px)] *
                         weight.data[(fn * uint(FILTER_Y) + fy) * uint(FILTER_X) + fx];
            }
        }
        $ACTIVATION$
        dst.data[tid] = value;
    }
}
