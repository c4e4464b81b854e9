# ThreadSanitizer run of the built-in BLAS module's threading: products spread over
# the pool, posted to attached task sets, and the per-thread kernel scratch. The
# correctness sweeps are left to the kernel runs.
nodra_add_tsan_test(core.simd.sgemm_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sgemm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/simd_blas_module_test.cpp
  ARGS --gtest_filter=-Sgemm.EveryFamilyMatchesTheDoubleReferenceOnEveryPath:Sgemm.BetaAndLeadingDimensionOfC)
