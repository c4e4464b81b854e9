# ThreadSanitizer run of the resize and softmax kernel tests: planes and rows or
# lane groups split over the pool, each case on one thread and on four.
nodra_add_tsan_test(core.simd.resize_softmax_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resize_kernel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/softmax_kernel_test.cpp)
