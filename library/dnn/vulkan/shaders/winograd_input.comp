#version 450
$EXTENSION$
// Input transform of F(2x2, 3x3): V = Bt d B of the 4x4 tile d of one chunk column
// (tile column, tile row, image) and input channel k of every group, shifted by the
// sub-kernel's offset. Positions outside the input, channels past the group's and
// the padded columns past the last tile are zero. V of transform position t lands
// at t * G * K * NC + x.
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(constant_id = 1) const uint CHUNK_START = 0u;
layout(constant_id = 2) const int X_OFFSET = 0;
layout(constant_id = 3) const int Y_OFFSET = 0;

#define NC $WINOGRAD_N$
#define WINOGRAD_K $WINOGRAD_K$
#define TILE_X (($DST_X$ + 1) / 2)
#define TILE_Y (($DST_Y$ + 1) / 2)
#define SRC_X $SRC_X$
#define SRC_Y $SRC_Y$
#define SRC_W $SRC_W$
#define FILTER_Z $FILTER_Z$

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint x = gl_GlobalInvocationID.x; x < $N$u; x += $GLOBAL_SIZE$u) {
#else
    const uint x = gl_GlobalInvocationID.x;
    if (x < $N$u) {
#endif
        const uint c = x % uint(NC);
        const uint p = c + CHUNK_START;
        const uint k = (x / uint(NC)) % uint(WINOGRAD_K);
        const uint g = (x / uint(NC)) / uint(WINOGRAD_K);
        const uint tx = p % uint(TILE_X);
        const uint ty = (p / uint(TILE_X)) % uint(TILE_Y);
        const uint b = (p / uint(TILE_X)) / uint(TILE_Y);
        const bool inside = b < uint(SRC_W) && k < uint(FILTER_Z);
        const uint plane = (b * uint($GROUP$ * FILTER_Z) + g * uint(FILTER_Z) + k) * uint(SRC_X * SRC_Y);
        const int y0 = 2 * int(ty) + Y_OFFSET - $PADDING_TOP$;
        const int x0 = 2 * int(tx) + X_OFFSET - $PADDING_LEFT$;
        float d[4][4];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                const int sy = y0 + i;
                const int sx = x0 + j;
                const bool valid = inside && sy >= 0 && sy < SRC_Y && sx >= 0 && sx < SRC_X;
                d[i][j] = valid ? float(src.data[plane + uint(sy * SRC_X + sx)]) : 0.0;
            }
        }
        // Bt d: rows d0 - d2, d1 + d2, d2 - d1, d3 - d1; then the same on the columns.
        float h[4][4];
        for (int j = 0; j < 4; ++j) {
            h[0][j] = d[0][j] - d[2][j];
            h[1][j] = d[1][j] + d[2][j];
            h[2][j] = d[2][j] - d[1][j];
            h[3][j] = d[3][j] - d[1][j];
        }
        const uint stride = uint($GROUP$ * WINOGRAD_K * NC);
        for (uint i = 0u; i < 4u; ++i) {
            dst.data[(4u * i + 0u) * stride + x] = $FLOAT$(h[i][0] - h[i][2]);
            dst.data[(4u * i + 1u) * stride + x] = $FLOAT$(h[i][1] + h[i][2]);
            dst.data[(4u * i + 2u) * stride + x] = $FLOAT$(h[i][2] - h[i][1]);
            dst.data[(4u * i + 3u) * stride + x] = $FLOAT$(h[i][3] - h[i][1]);
        }
    }
}
