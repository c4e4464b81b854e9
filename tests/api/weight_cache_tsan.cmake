# ThreadSanitizer run of concurrent opens through the weight cache: two threads and
# two processes writing or reusing the same cache file, conversion on the pool.
nodra_add_tsan_test(api.weight_cache_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/weight_cache_test.cpp
  ARGS --gtest_filter=*Concurrent*:*LaterOpens*)
