# ThreadSanitizer run of the data source tests (readers of one streamed source take
# turns on its stream).
nodra_add_tsan_test(util.blob_data_source_tsan SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_data_source_test.cpp)
