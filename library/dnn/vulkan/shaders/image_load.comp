#version 450
$EXTENSION$
// A memory's planes from a host's rgba32f storage image: every output pixel p of the
// memory's spatial size samples the image at the nearest (truncated) position, maps
// the sample to the range (0: x 255, 1: x 255 - 128, 2: unchanged, 3: x 2 - 1) and
// writes the colour channels in the format's order (0 BGR, 1 RGB, 2 grey as 0.3 r +
// 0.59 g + 0.11 b) channel-first (CHANNEL 0: planes z of y x x) or channel-last
// (CHANNEL 1: each pixel's channels together as the innermost axis x, then columns y
// and rows z). Format 3 writes the grey plane equalised by its histogram; one
// invocation computes it all.
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(rgba32f, binding = 1) readonly uniform image2D src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define FORMAT $FORMAT$
#define RANGE $RANGE$
#if $CHANNEL$ == 0
#define IMAGE_H $DST_Y$u
#define IMAGE_W $DST_X$u
#define DST_ID(C) ((C) * IMAGE_H * IMAGE_W + p)
#define SLOTS $DST_Z$u
#else
#define IMAGE_H $DST_Z$u
#define IMAGE_W $DST_Y$u
#define DST_ID(C) (p * $DST_X$u + (C))
#define SLOTS $DST_X$u
#endif
// A memory with fewer planes (or channel slots) than the format has channels gets
// the first ones only: nothing is written past its end.
#define WRITE(C, V) if ((C) < SLOTS) dst.data[DST_ID(C)] = $FLOAT$(V)
#define N (IMAGE_H * IMAGE_W)

vec4 sampleAt(uint p) {
    const uint column = p % IMAGE_W, row = p / IMAGE_W;
    return imageLoad(src, ivec2(column * $SRC_X$u / IMAGE_W, row * $SRC_Y$u / IMAGE_H));
}

float grey255(vec4 v) {
    precise float g = v.x * 0.3 * 255.0 + v.y * 0.59 * 255.0 + v.z * 0.11 * 255.0;
    return clamp(g, 0.0, 255.0);
}

void main() {
#if FORMAT == 3
    if (gl_GlobalInvocationID.x != 0u) return;
    uint counter[256];
    for (uint i = 0u; i < 256u; ++i) counter[i] = 0u;
    for (uint p = 0u; p < N; ++p) counter[uint(floor(grey255(sampleAt(p))))] += 1u;
    uint running = 0u, cdfMin = 0u, minIndex = 0u;
    bool met = false;
    for (uint i = 0u; i < 256u; ++i) {
        if (!met && counter[i] != 0u) {
            met = true;
            cdfMin = counter[i];
            minIndex = i;
        }
        running += counter[i];
        counter[i] = running;
    }
    const uint total = running - cdfMin;
    float table[256];
    for (uint i = 0u; i < 256u; ++i) table[i] = 0.0;
    for (uint i = minIndex; i < 256u; ++i) {
        // One grey level throughout (total 0) maps to level 0.
        precise float level = total == 0u ? 0.0 : float(counter[i] - cdfMin) / float(total) * 255.0;
#if RANGE == 0
        table[i] = level;
#elif RANGE == 1
        table[i] = level - 128.0;
#elif RANGE == 2
        table[i] = level / 255.0;
#else
        table[i] = level / 127.5 - 1.0;
#endif
    }
    for (uint p = 0u; p < N; ++p) WRITE(0u, table[uint(floor(grey255(sampleAt(p))))]);
#else
    for (uint p = gl_GlobalInvocationID.x; p < N; p += $GLOBAL_SIZE$u) {
#if RANGE == 0
        const vec4 v = sampleAt(p) * 255.0;
#elif RANGE == 1
        const vec4 v = sampleAt(p) * 255.0 - 128.0;
#elif RANGE == 2
        const vec4 v = sampleAt(p);
#else
        const vec4 v = sampleAt(p) * 2.0 - 1.0;
#endif
#if FORMAT == 0
        WRITE(0u, v.z);
        WRITE(1u, v.y);
        WRITE(2u, v.x);
#elif FORMAT == 1
        WRITE(0u, v.x);
        WRITE(1u, v.y);
        WRITE(2u, v.z);
#else
        precise float grey = v.x * 0.3 + v.y * 0.59 + v.z * 0.11;
        WRITE(0u, grey);
#endif
    }
#endif
}
