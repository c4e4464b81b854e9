# ThreadSanitizer run of the reduce reference test: outputs split into chunks over the pool.
nodra_add_tsan_test(core.simd.reduce_tsan SOURCES ${CMAKE_CURRENT_LIST_DIR}/reduce_reference_test.cpp)
