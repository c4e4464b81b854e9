# ThreadSanitizer run of the live-handle registry tests: concurrent create, calls,
# destroy and finalize.
nodra_add_tsan_test(api.handle_registry_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handle_registry_test.cpp)
