# ThreadSanitizer run of the resize and softmax kernel tests, whose work is split
# over the pool. Built from the sources they need with their own flags, as the
# other ThreadSanitizer variants are (no AddressSanitizer object).
set(NODRA_RESIZE_SOFTMAX_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resize_kernel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/softmax_kernel_test.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/resize.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/resize_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/resize_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/softmax.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/softmax_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/softmax_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/kernel_family.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/job.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/aligned_alloc.cpp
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
nodra_apply_isa_flags(${NODRA_RESIZE_SOFTMAX_TSAN_SOURCES})
add_executable(core_simd_resize_softmax_tsan_test ${NODRA_RESIZE_SOFTMAX_TSAN_SOURCES})
target_include_directories(core_simd_resize_softmax_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(core_simd_resize_softmax_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer -g -O1)
target_link_options(core_simd_resize_softmax_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)
target_link_libraries(core_simd_resize_softmax_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME core.simd.resize_softmax_tsan COMMAND core_simd_resize_softmax_tsan_test)
set_tests_properties(core.simd.resize_softmax_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
