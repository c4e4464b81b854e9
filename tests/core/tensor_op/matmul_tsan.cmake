# ThreadSanitizer run of the matrix-product tensor operations: batches split over
# the pool with the built-in module in single-thread mode, products posted to an
# attached task set, and the module's attach state set and restored around them.
nodra_add_tsan_test(core.tensor_op.matmul_tsan SOURCES ${CMAKE_CURRENT_LIST_DIR}/matmul_test.cpp)
