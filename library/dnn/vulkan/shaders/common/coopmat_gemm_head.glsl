#pragma use_vulkan_memory_model
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_subgroup_extended_types_float16 : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_cooperative_matrix : require
#extension GL_EXT_control_flow_attributes : require
// The parts both cooperative-matrix kernels share: the matrix shape, the push
// constants, the loop flags and the batch offsets of A, B and the FP32 result.
layout(constant_id = 0) const uint lM = 1;
layout(constant_id = 1) const uint lN = 1;
layout(constant_id = 2) const uint lK = 1;
layout(push_constant) uniform parameter {
    uint total_m_tiles, total_n_tiles, total_zw, k_blocks;
    uint a_z, a_w, b_z, b_w, dst_z, dst_w, a_stride, b_stride;
    float alpha;
} p;
layout(std430, binding = 0) writeonly buffer Dst { float data[]; } dst;

#define NEED_DISPATCH_X_LOOP $NEED_DISPATCH_X_LOOP$
#define NEED_DISPATCH_Y_LOOP $NEED_DISPATCH_Y_LOOP$
#define NEED_DISPATCH_Z_LOOP $NEED_DISPATCH_Z_LOOP$
#define DST_ZW_EQ_ONE $DST_ZW_EQ_ONE$
#define ALPHA_NOT_EQ_ONE $ALPHA_NOT_EQ_ONE$
#define TRANS_DST $TRANS_DST$

#define ACCUMULATOR coopmat<float, gl_ScopeSubgroup, lM, lN, gl_MatrixUseAccumulator>
#define FRAGMENT_A coopmat<float16_t, gl_ScopeSubgroup, lM, lK, gl_MatrixUseA>
#define FRAGMENT_B coopmat<float16_t, gl_ScopeSubgroup, lK, lN, gl_MatrixUseB>
#define LAYOUT(T) ((T) ? gl_CooperativeMatrixLayoutColumnMajor : gl_CooperativeMatrixLayoutRowMajor)

// Element offsets of batch zwid of A and B (a batch of extent 1 broadcasts) and of the
// result.
void batchOffsets(uint zwid, uint tileM, uint tileN, uint kSize, out uint aOff, out uint bOff,
                  out uint dOff) {
#if DST_ZW_EQ_ONE
    aOff = 0u;
    bOff = 0u;
    dOff = 0u;
#else
    const uint wid = zwid / p.dst_z, zid = zwid % p.dst_z;
    const uint aBatch = (p.a_w == 1u ? 0u : wid) * p.a_z + (p.a_z == 1u ? 0u : zid);
    const uint bBatch = (p.b_w == 1u ? 0u : wid) * p.b_z + (p.b_z == 1u ? 0u : zid);
    aOff = aBatch * p.total_m_tiles * tileM * kSize;
    bOff = bBatch * p.total_n_tiles * tileN * kSize;
    dOff = (wid * p.dst_z + zid) * p.total_m_tiles * p.total_n_tiles * tileM * tileN;
#endif
}

// Stores accumulator `acc` of the block at row gi, column gj (scaled by alpha).
void storeBlock(ACCUMULATOR acc, uint dOff, uint gi, uint gj, uint dstStride) {
#if ALPHA_NOT_EQ_ONE
    acc = acc * p.alpha;
#endif
#if TRANS_DST
    coopMatStore(acc, dst.data, dOff + dstStride * gj + gi, dstStride,
                 gl_CooperativeMatrixLayoutColumnMajor);
#else
    coopMatStore(acc, dst.data, dOff + dstStride * gi + gj, dstStride,
                 gl_CooperativeMatrixLayoutRowMajor);
#endif
}
