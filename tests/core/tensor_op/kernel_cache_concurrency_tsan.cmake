# ThreadSanitizer run of the kernel-cache concurrency test. As for the thread
# pool's run, the executable is built from the test and the library sources it
# needs with its own flags, so no AddressSanitizer object ends up in it; the
# instruction-set units get their flags as in the library.
set(NODRA_CACHE_TSAN_FLAGS -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)
set(NODRA_CACHE_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kernel_cache_concurrency_test.cpp
  ${CMAKE_SOURCE_DIR}/library/api/nodra_instance.cpp
  ${CMAKE_SOURCE_DIR}/library/core/graph/shape.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/kernel_family.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/eltwise.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/eltwise_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/eltwise_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/eltwise_nosimd.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/function.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/function_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/function_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/function_nosimd.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/eltwise.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/eltwise_simd_ops.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/function.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/strided_loop_plan.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/tensor.cpp
  ${CMAKE_SOURCE_DIR}/library/util/aligned_buffer.cpp
  ${CMAKE_SOURCE_DIR}/library/util/cpu_info.cpp
  ${CMAKE_SOURCE_DIR}/library/util/datatype.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half_f16c_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/util/thread_pool.cpp)
nodra_apply_isa_flags(${NODRA_CACHE_TSAN_SOURCES})

add_executable(core_tensor_op_kernel_cache_tsan_test ${NODRA_CACHE_TSAN_SOURCES})
target_include_directories(core_tensor_op_kernel_cache_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include)
target_compile_options(core_tensor_op_kernel_cache_tsan_test PRIVATE ${NODRA_CACHE_TSAN_FLAGS} -g -O1)
target_link_options(core_tensor_op_kernel_cache_tsan_test PRIVATE ${NODRA_CACHE_TSAN_FLAGS})
target_link_libraries(core_tensor_op_kernel_cache_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME core.tensor_op.kernel_cache_tsan COMMAND core_tensor_op_kernel_cache_tsan_test)
set_tests_properties(core.tensor_op.kernel_cache_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
