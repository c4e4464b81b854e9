# The AVX2 pooling variant also needs FMA: with FMA alone switched off the SSE2
# variant must be chosen (the test derives the expected variant from the switches).
add_test(NAME core.simd.pooling_2d_pack8.nofma COMMAND ${NODRA_TEST_COMMAND_core.simd.pooling_2d_pack8})
set_tests_properties(core.simd.pooling_2d_pack8.nofma PROPERTIES ENVIRONMENT "NODRA_DISABLE_FMA=1")

# ThreadSanitizer run of the Pack8 pooling tests, whose blocks are split over the
# pool.
nodra_add_tsan_test(core.simd.pooling_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pooling_2d_pack8_test.cpp)

add_test(NAME core.simd.pooling_2d_large.nofma COMMAND ${NODRA_TEST_COMMAND_core.simd.pooling_2d_large})
set_tests_properties(core.simd.pooling_2d_large.nofma PROPERTIES ENVIRONMENT "NODRA_DISABLE_FMA=1")

# ThreadSanitizer run of the Large pooling tests, whose output elements are split
# over the pool.
nodra_add_tsan_test(core.simd.pooling_large_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pooling_2d_large_test.cpp)

add_test(NAME core.simd.pooling_1d_large.nofma COMMAND ${NODRA_TEST_COMMAND_core.simd.pooling_1d_large})
set_tests_properties(core.simd.pooling_1d_large.nofma PROPERTIES ENVIRONMENT "NODRA_DISABLE_FMA=1")

# ThreadSanitizer run of the N-dimensional pooling tests, whose jobs run on the
# pool.
nodra_add_tsan_test(core.simd.pooling_nd_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pooling_nd_test.cpp)
