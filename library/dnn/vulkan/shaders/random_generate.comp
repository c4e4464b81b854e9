#version 450
$EXTENSION$
// Counter-based random numbers: element i of a run from the hash of i + seed (PCG's
// step and RXS-M-XS output permutation). A hash h maps into (0, 1) as (h' + 0.5) / 2^23
// with h' its 23 high bits, which is exact in 32-bit floats: no value is 0 or 1, so
// uniform values lie in [low, high) and the logarithm below stays finite. NORMAL 0:
// low + u * (high - low). NORMAL 1 (Box-Muller, cosine branch): the second stream
// reads the hashes of i + seed + n; the seed then advances by 2n per run.
layout(push_constant) uniform parameter {
    uint n;
    float first;   // low, or the mean
    float second;  // high, or the standard deviation
} p;
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Seed { uint data[]; } seed;
layout(local_size_x = $WORK_GROUP_SIZE$) in;

#define NORMAL $NORMAL$
#define M_PI 3.1415926535897932384626433832795

uint pcgHash(uint value) {
    const uint state = value * 747796405u + 2891336453u;
    const uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

float unitOpen(uint h) { return (float(h >> 9u) + 0.5) * (1.0 / 8388608.0); }

void main() {
    const uint start = seed.data[0];
    for (uint i = gl_GlobalInvocationID.x; i < p.n; i += gl_NumWorkGroups.x * $WORK_GROUP_SIZE$u) {
#if NORMAL
        const float x = unitOpen(pcgHash(i + start));
        const float y = unitOpen(pcgHash(i + start + p.n));
        precise float z = sqrt(-2.0 * log(x)) * cos(float(2.0 * M_PI) * y);
        precise float value = p.first + z * p.second;
#else
        precise float value = p.first + unitOpen(pcgHash(i + start)) * (p.second - p.first);
#endif
        dst.data[i] = $FLOAT$(value);
    }
}
