#version 450
$EXTENSION$
// Nearest and linear Resize over up to four axes, with the CPU layer's rules: an axis
// whose scale factor is 1 is copied; otherwise its source coordinate follows the
// coordinate mode from the integer output position in 32-bit float arithmetic (also in
// the half build), nearest rounds it by the nearest mode and clamps the index into the axis,
// linear blends the floor index with the next one when the coordinate lies strictly
// inside the axis (weight 1 on the clamped index elsewhere). Factor S - k belongs to
// the k-th axis from the innermost; axes past S are not resized. With SCALE_BYTES each
// factor is four elements, the bytes of its 32-bit float from the lowest: small
// integers are exact in half precision too, so the factors are the CPU's floats.
layout(push_constant) uniform parameter {
    uint n; uint global_size; uint dst_x; uint dst_y; uint dst_z; uint dst_w;
    uint src_x; uint src_y; uint src_z; uint src_w; uint scales;
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Scales { $FLOAT$ data[]; } scales;
layout(local_size_x = $WORK_GROUP_SIZE$) in;
#define $MODE$ 1
#define $NEAREST$ 1
#define $COORDINATE$ 1
#define SCALE_BYTES $SCALE_BYTES$

// The CPU layer forms the coordinate in double precision ((o + c) * (1 / scale) + d,
// rounded to float once): a float pair (hi + lo, about 48 bits) reproduces it. Dekker's
// exact product and Knuth's exact sum need no fused multiply-add; `precise` keeps the
// compiler from contracting or reordering them.
void exactProduct(float a, float b, out float p, out float e) {
    precise float pp = a * b;
    precise float ca = 4097.0 * a;
    precise float ah = ca - (ca - a);
    precise float al = a - ah;
    precise float cb = 4097.0 * b;
    precise float bh = cb - (cb - b);
    precise float bl = b - bh;
    precise float ee = ((ah * bh - pp) + ah * bl + al * bh) + al * bl;
    p = pp;
    e = ee;
}

// 1 / d as hi + lo.
void reciprocal(float d, out float hi, out float lo) {
    precise float q = 1.0 / d;
    float p, e;
    exactProduct(d, q, p, e);
    precise float r = (1.0 - p) - e;
    precise float l = r * q;
    hi = q;
    lo = l;
}

// (o + c) / scale + d rounded once to float, c and d 0 or +-0.5.
float scaled(uint o, float c, float scale, float d) {
    float hi, lo, p, e;
    reciprocal(scale, hi, lo);
    precise float a = float(o) + c;
    exactProduct(a, hi, p, e);
    precise float plo = e + a * lo;
    precise float t = p + d;
    precise float z = t - p;
    precise float err = (p - (t - z)) + (d - z);
    precise float x = t + (err + plo);
    return x;
}

float sourceCoordinate(uint o, float scale, uint nOut, uint nIn) {
#if defined(HALF_PIXEL)
    return scaled(o, 0.5, scale, -0.5);
#elif defined(PYTORCH_HALF_PIXEL)
    return nOut > 1u ? scaled(o, 0.5, scale, -0.5) : 0.0;
#elif defined(ALIGN_CORNERS)
    // float(o (nIn - 1)) times 1 / (nOut - 1) correctly rounded, as on the CPU.
    float f = 1.0;
    if (nOut > 1u) {
        float hi, lo;
        reciprocal(float(nOut - 1u), hi, lo);
        precise float q = hi + lo;
        f = q;
    }
    precise float x = float(o * (nIn - 1u)) * f;
    return x;
#elif defined(ASYMMETRIC)
    return scaled(o, 0.0, scale, 0.0);
#else  // TF_HALF_PIXEL_FOR_NN
    return scaled(o, 0.5, scale, 0.0);
#endif
}

// The factor of the k-th axis from the innermost.
float factor(uint k) {
    if (k > p.scales) return 1.0;
#if SCALE_BYTES
    const uint b = (p.scales - k) * 4u;
    return uintBitsToFloat(uint(scales.data[b]) | (uint(scales.data[b + 1u]) << 8) |
                           (uint(scales.data[b + 2u]) << 16) | (uint(scales.data[b + 3u]) << 24));
#else
    return float(scales.data[p.scales - k]);
#endif
}

// The taps of output position o along the k-th axis: index i0 with weight w0 and, when
// w0 < 1, index i1 with weight 1 - w0.
void taps(uint k, uint o, uint nOut, uint nIn, out uint i0, out uint i1, out float w0) {
    const float scale = factor(k);
    i1 = i0 = min(o, nIn - 1u);
    w0 = 1.0;
    if (scale == 1.0) return;
    const float x = sourceCoordinate(o, scale, nOut, nIn);
#ifdef RESIZE_NEAREST
#if defined(NEAREST_SIMPLE)
    const float r = !(scale >= 1.0) ? ceil(x) : trunc(x);
#elif defined(NEAREST_FLOOR)
    const float r = floor(x);
#else  // NEAREST_CEIL
    const float r = ceil(x);
#endif
    i1 = i0 = min(uint(max(r, 0.0)), nIn - 1u);
#else
    i0 = min(uint(max(floor(x), 0.0)), nIn - 1u);
    if (x >= 0.0 && x < float(nIn) - 1.0) {
        w0 = 1.0 - (x - float(i0));
        i1 = i0 + 1u;
    } else {
        i1 = i0;
    }
#endif
}

void main() {
    for (uint t = gl_GlobalInvocationID.x; t < p.n; t += p.global_size) {
        const uint qx = t / p.dst_x, qy = qx / p.dst_y, qz = qy / p.dst_z;
        uint x0, x1, y0, y1, z0, z1, w0, w1;
        float fx, fy, fz, fw;
        taps(1u, t - qx * p.dst_x, p.dst_x, p.src_x, x0, x1, fx);
        taps(2u, qx - qy * p.dst_y, p.dst_y, p.src_y, y0, y1, fy);
        taps(3u, qy - qz * p.dst_z, p.dst_z, p.src_z, z0, z1, fz);
        taps(4u, qz, p.dst_w, p.src_w, w0, w1, fw);
#ifdef RESIZE_NEAREST
        dst.data[t] = src.data[((w0 * p.src_z + z0) * p.src_y + y0) * p.src_x + x0];
#else
        const uvec2 xs = uvec2(x0, x1), ys = uvec2(y0, y1), zs = uvec2(z0, z1), ws = uvec2(w0, w1);
        const vec2 gx = vec2(fx, 1.0 - fx), gy = vec2(fy, 1.0 - fy);
        const vec2 gz = vec2(fz, 1.0 - fz), gw = vec2(fw, 1.0 - fw);
        float sum = 0.0;
        for (uint a = 0u; a < (fw < 1.0 ? 2u : 1u); ++a)
            for (uint b = 0u; b < (fz < 1.0 ? 2u : 1u); ++b)
                for (uint c = 0u; c < (fy < 1.0 ? 2u : 1u); ++c) {
                    const uint row = ((ws[a] * p.src_z + zs[b]) * p.src_y + ys[c]) * p.src_x;
                    const float weight = gw[a] * gz[b] * gy[c];
                    float v = gx[0] * float(src.data[row + xs[0]]);
                    if (fx < 1.0) v += gx[1] * float(src.data[row + xs[1]]);
                    sum += weight * v;
                }
        dst.data[t] = $FLOAT$(sum);
#endif
    }
}
