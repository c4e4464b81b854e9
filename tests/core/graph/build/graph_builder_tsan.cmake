# ThreadSanitizer run of the weight conversion on the pool while a graph is built.
nodra_add_tsan_test(core.graph.graph_builder_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/graph_builder_test.cpp
  ARGS --gtest_filter=*StreamWeights*:*CallerBuffer*)
