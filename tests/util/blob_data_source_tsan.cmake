# ThreadSanitizer run of the data source tests (readers of one streamed source take
# turns on its stream). Built from the test and the library sources it needs, so no
# AddressSanitizer object ends up in it; the target's options come after the build
# type's flags and switch those off first.
set(NODRA_TSAN_FLAGS -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)

add_executable(util_blob_data_source_tsan_test
  ${CMAKE_CURRENT_LIST_DIR}/blob_data_source_test.cpp
  ${CMAKE_SOURCE_DIR}/library/util/blob_data_source.cpp
  ${CMAKE_SOURCE_DIR}/library/util/model_stream.cpp
  ${CMAKE_SOURCE_DIR}/library/util/memory_mapped_file.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp)
target_include_directories(util_blob_data_source_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(util_blob_data_source_tsan_test PRIVATE ${NODRA_TSAN_FLAGS} -g -O1)
target_link_options(util_blob_data_source_tsan_test PRIVATE ${NODRA_TSAN_FLAGS})
target_link_libraries(util_blob_data_source_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME util.blob_data_source_tsan COMMAND util_blob_data_source_tsan_test)
set_tests_properties(util.blob_data_source_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
