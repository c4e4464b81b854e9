# ThreadSanitizer run of the concurrency tests of the network interface: several
# threads on one handle (serialised by its call lock) and on separate handles.
nodra_add_tsan_test(api.network_concurrency_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_concurrency_test.cpp)
