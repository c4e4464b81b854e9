# ThreadSanitizer run of the group normalization kernels: group instances spread
# over a pool of four threads, each task writing its own instances.
nodra_add_tsan_test(core.simd.group_norm_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_norm_test.cpp)
