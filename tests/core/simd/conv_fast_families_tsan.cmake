# ThreadSanitizer runs of the pointwise, single and Winograd convolutions on the
# pool: disjoint unit ranges per job, partial sums kept in the output (pointwise),
# a fused activation and an addend shared by all jobs.
nodra_add_tsan_test(core.simd.conv_pointwise_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conv_pointwise_test.cpp
  ARGS --gtest_filter=*ResultsDoNotDependOnTheThreadCount/AVX2:*Addend*/AVX2)
nodra_add_tsan_test(core.simd.conv_single_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conv_single_test.cpp
  ARGS --gtest_filter=*ResultsDoNotDependOnTheThreadCount/AVX2:*Addend*/AVX2)
nodra_add_tsan_test(core.simd.conv_winograd_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conv_winograd_test.cpp
  ARGS --gtest_filter=*ResultsDoNotDependOnTheThreadCount/AVX2)
