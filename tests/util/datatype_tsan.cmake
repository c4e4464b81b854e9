# ThreadSanitizer run of the element-type conversion tests: conversions on the
# instance's pool and the first concurrent use of the processor record.
nodra_add_tsan_test(util.datatype_tsan SOURCES ${CMAKE_CURRENT_LIST_DIR}/datatype_test.cpp)
