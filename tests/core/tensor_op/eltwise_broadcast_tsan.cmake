# ThreadSanitizer run of the comparison, logical, Mod, shift and bitwise loops whose
# walks are split over the pool.
nodra_add_tsan_test(core.tensor_op.eltwise_broadcast_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/eltwise_broadcast_test.cpp)
