# ThreadSanitizer run of the unary walk, whose flat and strided ranges are split
# over the pool.
nodra_add_tsan_test(core.tensor_op.unary_dispatch_tsan SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unary_dispatch_test.cpp)
