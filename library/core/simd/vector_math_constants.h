// Constants of the vector sine, cosine, accurate exponential and log1p that
// vector_math_avx2.h and vector_math_sse2.h evaluate at their own widths, kept in
// one place so that the levels share one definition.
#pragma once

namespace nodra::core::simd::vector_math {

// Sine and cosine: x = j * pi/4 + r with j even and |r| <= pi/4 (Cody-Waite). pi/4
// is split into four parts of at most 9 significant bits, so j * part is exact for
// j < 2^15 (|x| up to about 25000) even without a fused multiply-add and each
// subtraction is exact, and a fifth part in full precision; together they carry
// pi/4 to about 2^-70, so results keep their relative accuracy near the zeros too.
constexpr float kFourOverPi = 1.27323954473516f;
constexpr float kPiQuarter1 = 0.78515625f;                 // 0x1.92p-1
constexpr float kPiQuarter2 = 2.4175643920898438e-4f;      // 0x1.fbp-13
constexpr float kPiQuarter3 = 1.5692785382270813e-7f;      // 0x1.51p-23
constexpr float kPiQuarter4 = 3.035438567167148e-11f;      // 0x1.0bp-35
constexpr float kPiQuarter5 = 3.111685984834994e-14f;      // 0x1.184698p-45

// Minimax polynomials on [-pi/4, pi/4]:
// sin r = r + r^3 * (S1 + S2 r^2 + S3 r^4), cos r = 1 - r^2/2 + r^4 * (C1 + C2 r^2 + C3 r^4).
constexpr float kSin1 = -1.6666654611e-1f;
constexpr float kSin2 = 8.3321608736e-3f;
constexpr float kSin3 = -1.9515295891e-4f;
constexpr float kCos1 = 4.166664568298827e-2f;
constexpr float kCos2 = -1.388731625493765e-3f;
constexpr float kCos3 = 2.443315711809948e-5f;

// Accurate exponential: x = k ln2 + r, |r| <= ln2/2, with ln2 split so that k * kLn2Hi
// is exact for |k| < 2^15; e^r = 1 + r + r^2 * (E2 + E3 r + ... + E7 r^5) (minimax).
constexpr float kLog2E = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kExp2 = 5.0000001201e-1f;
constexpr float kExp3 = 1.6666665459e-1f;
constexpr float kExp4 = 4.1665795894e-2f;
constexpr float kExp5 = 8.3334519073e-3f;
constexpr float kExp6 = 1.3981999507e-3f;
constexpr float kExp7 = 1.9875691500e-4f;
// The accurate exponential's argument range: below it the result is 0 (e^-104 is
// already below the smallest subnormal), above it +infinity.
constexpr float kExpLowest = -104.0f;
constexpr float kExpHighest = 88.7228394f;

// log1p(u) for u in [0, 1]: with s = u / (2 + u) (so 0 <= s <= 1/3),
// log1p(u) = 2 atanh(s) = 2s (1 + s^2/3 + s^4/5 + ... + s^14/15); the first term left
// out, s^16/17, is below 1.4e-9 of the sum.
constexpr float kAtanh3 = 1.0f / 3.0f;
constexpr float kAtanh5 = 1.0f / 5.0f;
constexpr float kAtanh7 = 1.0f / 7.0f;
constexpr float kAtanh9 = 1.0f / 9.0f;
constexpr float kAtanh11 = 1.0f / 11.0f;
constexpr float kAtanh13 = 1.0f / 13.0f;
constexpr float kAtanh15 = 1.0f / 15.0f;

}  // namespace nodra::core::simd::vector_math
