# ThreadSanitizer run of the data-movement tests whose work is split over the
# pool: concatenation, scatter, copy and the transpose kernels. Built from the
# sources they need, as the thread pool's variant is (no AddressSanitizer object).
set(NODRA_DATA_MOVEMENT_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/concat_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scatter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copy_region_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../simd/transpose_test.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/concat.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/scatter.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/copy.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/copy_region.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/element_types.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/tensor.cpp
  ${CMAKE_SOURCE_DIR}/library/core/tensor_op/strided_loop_plan.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/transpose.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/transpose_sse2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/transpose_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/core/simd/kernel_family.cpp
  ${CMAKE_SOURCE_DIR}/library/core/graph/shape.cpp
  ${CMAKE_SOURCE_DIR}/library/util/aligned_buffer.cpp
  ${CMAKE_SOURCE_DIR}/library/util/datatype.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half_f16c_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/util/cpu_info.cpp
  ${CMAKE_SOURCE_DIR}/library/util/thread_pool.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp
  ${CMAKE_SOURCE_DIR}/library/api/nodra_instance.cpp
  ${CMAKE_SOURCE_DIR}/library/util/dsa_memory_manager.cpp)
nodra_apply_isa_flags(${NODRA_DATA_MOVEMENT_TSAN_SOURCES})
add_executable(core_tensor_op_data_movement_tsan_test ${NODRA_DATA_MOVEMENT_TSAN_SOURCES})
target_include_directories(core_tensor_op_data_movement_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(core_tensor_op_data_movement_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer -g -O1)
target_link_options(core_tensor_op_data_movement_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)
target_link_libraries(core_tensor_op_data_movement_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME core.tensor_op.data_movement_tsan COMMAND core_tensor_op_data_movement_tsan_test)
set_tests_properties(core.tensor_op.data_movement_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
