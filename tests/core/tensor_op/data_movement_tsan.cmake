# ThreadSanitizer run of the data-movement tests whose work is split over the pool:
# concatenation, scatter, copy, pad and the transpose kernels.
nodra_add_tsan_test(core.tensor_op.data_movement_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/concat_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scatter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copy_region_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pad_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../simd/transpose_test.cpp)
