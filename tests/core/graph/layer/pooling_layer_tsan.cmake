# ThreadSanitizer run of the pooling layer's own loops, which split the (n, c) planes
# over the pool, and of the kernel path on several threads.
nodra_add_tsan_test(core.graph.layer.pooling_layer_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pooling_layer_test.cpp
  ARGS --gtest_filter=*threads4*)
