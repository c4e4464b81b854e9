layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding = 2) readonly buffer Weight { $FLOAT$ data[]; } weight;
#if HAS_BIAS
layout(std430, binding = 3) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
$ACTIVATION_LAYOUTS$