#version 450
$EXTENSION$
// The 16 products of F(2x2, 3x3) for every group: P(t, g) = U(t, g) x V(t, g), M x K
// weights times K x NC transformed columns. An invocation computes BLOCK_SIZE_M
// rows by 4 columns; with BETA it adds to what P holds (the later sub-kernels of a
// kernel larger than 3x3). Columns travel as 4-vectors when NC is a multiple of 4,
// else one by one with the columns past NC left out.
#define NC $WINOGRAD_N$
#define NB ((NC + 3) / 4)
#define MB ($WINOGRAD_M$ / $BLOCK_SIZE_M$)
#define KB ($WINOGRAD_K$ / 4)
#define A_ROW (KB + $KB_ADJUST$)
#define BETA $BETA$
#define VECTOR_COLUMNS (NC % 4 == 0)

#if VECTOR_COLUMNS
#if BETA
layout(std430, binding = 0) buffer C { $FLOAT4$ data[]; } c;
#else
layout(std430, binding = 0) writeonly buffer C { $FLOAT4$ data[]; } c;
#endif
layout(std430, binding = 2) readonly buffer B { $FLOAT4$ data[]; } b;
#else
#if BETA
layout(std430, binding = 0) buffer C { $FLOAT$ data[]; } c;
#else
layout(std430, binding = 0) writeonly buffer C { $FLOAT$ data[]; } c;
#endif
layout(std430, binding = 2) readonly buffer B { $FLOAT$ data[]; } b;
#endif
layout(std430, binding = 1) readonly buffer A { $FLOAT4$ data[]; } a;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

vec4 columns(uint row, uint nb) {
#if VECTOR_COLUMNS
    return vec4(b.data[row * uint(NB) + nb]);
#else
    vec4 v = vec4(0.0);
    for (uint j = 0u; j < 4u; ++j)
        if (4u * nb + j < uint(NC)) v[j] = float(b.data[row * uint(NC) + 4u * nb + j]);
    return v;
#endif
}

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint x = gl_GlobalInvocationID.x; x < $N$u; x += $GLOBAL_SIZE$u) {
#else
    const uint x = gl_GlobalInvocationID.x;
    if (x < $N$u) {
#endif
        const uint nb = x % uint(NB);
        const uint mb = (x / uint(NB)) % uint(MB);
        const uint slice = (x / uint(NB)) / uint(MB);  // t * GROUP + g
        vec4 acc[$BLOCK_SIZE_M$];
        for (uint m = 0u; m < uint($BLOCK_SIZE_M$); ++m) acc[m] = vec4(0.0);
        const uint bRow = slice * uint($WINOGRAD_K$);
        const uint aRow = slice * uint($WINOGRAD_M$) + mb * uint($BLOCK_SIZE_M$);
        for (uint kb = 0u; kb < uint(KB); ++kb) {
            const vec4 b0 = columns(bRow + 4u * kb + 0u, nb);
            const vec4 b1 = columns(bRow + 4u * kb + 1u, nb);
            const vec4 b2 = columns(bRow + 4u * kb + 2u, nb);
            const vec4 b3 = columns(bRow + 4u * kb + 3u, nb);
            for (uint m = 0u; m < uint($BLOCK_SIZE_M$); ++m) {
                const vec4 w = vec4(a.data[(aRow + m) * uint(A_ROW) + kb]);
                acc[m] += w.x * b0 + w.y * b1 + w.z * b2 + w.w * b3;
            }
        }
        for (uint m = 0u; m < uint($BLOCK_SIZE_M$); ++m) {
            const uint row = aRow + m;
#if VECTOR_COLUMNS
            const uint at = row * uint(NB) + nb;
#if BETA
            c.data[at] = $FLOAT4$(vec4(c.data[at]) + acc[m]);
#else
            c.data[at] = $FLOAT4$(acc[m]);
#endif
#else
            for (uint j = 0u; j < 4u; ++j) {
                if (4u * nb + j >= uint(NC)) break;
                const uint at = row * uint(NC) + 4u * nb + j;
#if BETA
                c.data[at] = $FLOAT$(float(c.data[at]) + acc[m][j]);
#else
                c.data[at] = $FLOAT$(acc[m][j]);
#endif
            }
#endif
        }
    }
}
