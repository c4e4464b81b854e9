# ThreadSanitizer run of the thread pool tests.
nodra_add_tsan_test(util.thread_pool_tsan SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_pool_test.cpp)
