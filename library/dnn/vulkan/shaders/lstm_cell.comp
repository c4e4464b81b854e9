#version 450
$EXTENSION$
#extension GL_EXT_control_flow_attributes : require
// The cell of one LSTM step: from the gate pre-activations x(t) W^T and h(t-1) R^T
// (rows of 4H: gates i, o, f, c) and the two bias blocks, c = f * c_prev + i * g and
// h = o * tanh(c) with sigmoid gates and tanh of the cell input, for every element e
// of batch x H (looped past the dispatch). Without HAS_CI the previous cell state is
// 0. Arguments of tanh are clamped to [-10, 10], where it is +-1 in float anyway, so
// that no driver's tanh meets an overflowing exponential. Float arithmetic.
layout(push_constant) uniform parameter {
    uint hidden; uint count; uint ci_offset; uint bias_offset;
} p;
layout(std430, binding = 0) writeonly buffer Ho { $FLOAT$ data[]; } ho;
layout(std430, binding = 1) writeonly buffer Co { $FLOAT$ data[]; } co;
layout(std430, binding = 2) readonly buffer XW { $FLOAT$ data[]; } xw;
layout(std430, binding = 3) readonly buffer Hr { $FLOAT$ data[]; } hr;
layout(std430, binding = 4) readonly buffer Bias { $FLOAT$ data[]; } bias;
layout(std430, binding = 5) readonly buffer Ci { $FLOAT$ data[]; } ci;
#define WG $WORK_GROUP_SIZE$u
layout(local_size_x = $WORK_GROUP_SIZE$) in;

float sigmoid(float x) { return 1.0 / (1.0 + exp(-x)); }
float tanhClamped(float x) { return tanh(clamp(x, -10.0, 10.0)); }

void main() {
    const uint h = p.hidden;
    for (uint e = gl_GlobalInvocationID.x; e < p.count; e += gl_NumWorkGroups.x * WG) {
        const uint row = e / h, j = e % h, base = j + 4u * row * h;
        float g[4];
        [[unroll]] for (uint i = 0u; i < 4u; ++i) {
            g[i] = float(xw.data[i * h + base]) + float(hr.data[i * h + base]);
#if $HAS_BIAS$
            g[i] += float(bias.data[i * h + j + p.bias_offset]) +
                    float(bias.data[(i + 4u) * h + j + p.bias_offset]);
#endif
        }
#if $HAS_CI$
        const float previous = float(ci.data[e + p.ci_offset]);
#else
        const float previous = 0.0;
#endif
        const float c = sigmoid(g[2]) * previous + sigmoid(g[0]) * tanhClamped(g[3]);
        co.data[e] = $FLOAT$(c);
        ho.data[e] = $FLOAT$(sigmoid(g[1]) * tanhClamped(c));
    }
}
