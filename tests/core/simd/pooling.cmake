# The AVX2 pooling variant also needs FMA: with FMA alone switched off the SSE2
# variant must be chosen (the test derives the expected variant from the switches).
add_test(NAME core.simd.pooling_2d_pack8.nofma COMMAND core_simd_pooling_2d_pack8_test)
set_tests_properties(core.simd.pooling_2d_pack8.nofma PROPERTIES ENVIRONMENT "NODRA_DISABLE_FMA=1")

# ThreadSanitizer run of the Pack8 pooling tests, whose blocks are split over the
# pool. Built from the sources they need, as the thread pool's variant is (no
# AddressSanitizer object).
set(NODRA_POOLING_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/pooling_2d_pack8_test.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_selection.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_common.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_2d_pack8.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_2d_pack8_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_2d_pack8_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_2d_pack8_nosimd.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/aligned_alloc.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/kernel_family.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/tensor.cpp
  ${CMAKE_SOURCE_DIR}/library/core/graph/shape.cpp
  ${CMAKE_SOURCE_DIR}/library/util/aligned_buffer.cpp
  ${CMAKE_SOURCE_DIR}/library/util/datatype.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half_f16c_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/util/cpu_info.cpp
  ${CMAKE_SOURCE_DIR}/library/util/thread_pool.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp
  ${CMAKE_SOURCE_DIR}/library/api/nodra_instance.cpp)
nodra_apply_isa_flags(${NODRA_POOLING_TSAN_SOURCES})
add_executable(core_simd_pooling_tsan_test ${NODRA_POOLING_TSAN_SOURCES})
target_include_directories(core_simd_pooling_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(core_simd_pooling_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer -g -O1)
target_link_options(core_simd_pooling_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)
target_link_libraries(core_simd_pooling_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME core.simd.pooling_tsan COMMAND core_simd_pooling_tsan_test)
set_tests_properties(core.simd.pooling_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
