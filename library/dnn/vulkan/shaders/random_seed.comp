#version 450
$EXTENSION$
// The seed word of a random handle: written from the push constant (INITIALIZE 1) or
// advanced by it after a generation (INITIALIZE 0), modulo 2^32. One invocation.
layout(push_constant) uniform parameter { uint value; } p;
layout(std430, binding = 0) buffer Seed { uint data[]; } seed;
layout(local_size_x = 1) in;

void main() {
#if $INITIALIZE$
    seed.data[0] = p.value;
#else
    seed.data[0] += p.value;
#endif
}
