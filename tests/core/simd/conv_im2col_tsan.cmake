# ThreadSanitizer run of the im2col convolution's jobs on the pool: blocks written
# by several jobs at once, flipped planes split by channel panels, a fused
# activation and an addend shared by all of them.
nodra_add_tsan_test(core.simd.conv_im2col_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conv_im2col_test.cpp
  ARGS --gtest_filter=*ResultsDoNotDependOnTheThreadCount/AVX2:*FlippedPanelSplits*/AVX2:*FusedActivations*/AVX2:*Addend*/AVX2)
