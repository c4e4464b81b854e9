# ThreadSanitizer run of Slice, whose copies large enough to split are cut at
# element ranges across rows.
nodra_add_tsan_test(core.graph.layer.slice_layer_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slice_layer_test.cpp)
