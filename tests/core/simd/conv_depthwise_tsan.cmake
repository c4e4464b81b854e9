# ThreadSanitizer run of the depthwise convolution's jobs on the pool: planes
# written by several jobs at once, a fused activation and an addend shared by all.
nodra_add_tsan_test(core.simd.conv_depthwise_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conv_depthwise_test.cpp
  ARGS --gtest_filter=*SplitWork*/AVX2:*FusedActivations*/AVX2:*AddendIsAdded*/AVX2)
