# ThreadSanitizer run of the row loops (TopK, Hardmax, CumSum, Trilu, Where,
# ScatterElements, RoiAlign) on inputs large enough to split over the pool.
nodra_add_tsan_test(core.graph.layer.row_loop_split_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/row_loop_split_test.cpp)
