# ThreadSanitizer run of the kernel-cache concurrency test.
nodra_add_tsan_test(core.tensor_op.kernel_cache_concurrency_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_cache_concurrency_test.cpp)
