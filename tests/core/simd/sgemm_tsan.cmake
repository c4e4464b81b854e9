# ThreadSanitizer run of the built-in BLAS module's threading: products spread
# over the pool, posted to attached task sets, and the per-thread kernel scratch.
# Built from the sources it needs, as the thread pool's variant is (no
# AddressSanitizer object). The correctness sweeps are left to the kernel runs.
set(NODRA_SGEMM_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sgemm_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_blas_module_test.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/simd_blas_module.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/sgemm_drivers.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/sgemm_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/sgemm_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/aligned_alloc.cpp
  ${CMAKE_SOURCE_DIR}/library/util/aligned_buffer.cpp
  ${CMAKE_SOURCE_DIR}/library/util/cpu_info.cpp
  ${CMAKE_SOURCE_DIR}/library/util/thread_pool.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp
  ${CMAKE_SOURCE_DIR}/library/api/nodra_instance.cpp)
nodra_apply_isa_flags(${NODRA_SGEMM_TSAN_SOURCES})
add_executable(core_simd_sgemm_tsan_test ${NODRA_SGEMM_TSAN_SOURCES})
target_include_directories(core_simd_sgemm_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(core_simd_sgemm_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer -g -O1)
target_link_options(core_simd_sgemm_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)
target_link_libraries(core_simd_sgemm_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME core.simd.sgemm_tsan COMMAND core_simd_sgemm_tsan_test
  --gtest_filter=-Sgemm.EveryFamilyMatchesTheDoubleReferenceOnEveryPath:Sgemm.BetaAndLeadingDimensionOfC)
set_tests_properties(core.simd.sgemm_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
