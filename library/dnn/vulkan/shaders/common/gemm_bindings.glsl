#if defined(GEMM_DST_IN_PLACE) && GEMM_DST_IN_PLACE
layout(std430, binding = 0) buffer Dst { $FLOAT$ data[]; } dst;
#else
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
#endif
layout(std430, binding = 1) readonly buffer OperandA { $FLOAT$ data[]; } opA;
layout(std430, binding = 2) readonly buffer OperandB { $FLOAT$ data[]; } opB;
#if HAS_C
layout(std430, binding = 3) readonly buffer OperandC { $FLOAT$ data[]; } opC;
#endif
