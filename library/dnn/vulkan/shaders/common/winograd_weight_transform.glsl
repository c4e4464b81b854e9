// The weight transform of F(2x2, 3x3), U = Gt f Gt^T, of the 3x3 window of one
// sub-kernel (offset X_OFFSET, Y_OFFSET) for row m and input channel k of group g:
// u[4 * i + j] is U's row i, column j. Rows past the group's output channels,
// channels past its input channels and taps outside the kernel are zero. The
// including template defines FILTER_X, FILTER_Y, FILTER_Z, GROUP_M, X_OFFSET and
// Y_OFFSET and binds the weights as `weight`.
float tap(uint base, uint i, uint j) {
#if Y_OFFSET + 3 > FILTER_Y || X_OFFSET + 3 > FILTER_X
    if (uint(Y_OFFSET) + i >= uint(FILTER_Y) || uint(X_OFFSET) + j >= uint(FILTER_X)) return 0.0;
#endif
    return float(weight.data[base + (uint(Y_OFFSET) + i) * uint(FILTER_X) + uint(X_OFFSET) + j]);
}

void transformWeights(uint g, uint m, uint k, out float u[16]) {
    float f[3][3];
    const bool inside = m < uint(GROUP_M) && k < uint(FILTER_Z);
    const uint base = ((g * uint(GROUP_M) + m) * uint(FILTER_Z) + k) * uint(FILTER_X * FILTER_Y);
    for (uint i = 0u; i < 3u; ++i)
        for (uint j = 0u; j < 3u; ++j) f[i][j] = inside ? tap(base, i, j) : 0.0;
    // Gt f: rows f0, (f0 + f1 + f2) / 2, (f0 - f1 + f2) / 2, f2; then the same on the
    // columns.
    float h[4][3];
    for (uint j = 0u; j < 3u; ++j) {
        h[0][j] = f[0][j];
        h[1][j] = 0.5 * (f[0][j] + f[1][j] + f[2][j]);
        h[2][j] = 0.5 * (f[0][j] - f[1][j] + f[2][j]);
        h[3][j] = f[2][j];
    }
    for (uint i = 0u; i < 4u; ++i) {
        u[4u * i + 0u] = h[i][0];
        u[4u * i + 1u] = 0.5 * (h[i][0] + h[i][1] + h[i][2]);
        u[4u * i + 2u] = 0.5 * (h[i][0] - h[i][1] + h[i][2]);
        u[4u * i + 3u] = h[i][2];
    }
}
