# ThreadSanitizer run of the layer normalization kernels: rows spread over a pool
# of four threads, each task writing its own rows and per-row statistics.
nodra_add_tsan_test(core.simd.layer_norm_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layer_norm_test.cpp)
