# ThreadSanitizer run of the element-type conversion tests: the conversions on the
# instance's pool and the first concurrent use of the processor record. Built from
# the sources it needs, as the thread pool's variant is (no AddressSanitizer object).
set(NODRA_DATATYPE_TSAN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/datatype_test.cpp
  ${CMAKE_SOURCE_DIR}/library/util/datatype.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half.cpp
  ${CMAKE_SOURCE_DIR}/library/util/half_f16c_avx2.cpp
  ${CMAKE_SOURCE_DIR}/library/util/cpu_info.cpp
  ${CMAKE_SOURCE_DIR}/library/util/thread_pool.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp
  ${CMAKE_SOURCE_DIR}/library/api/nodra_instance.cpp
  ${CMAKE_SOURCE_DIR}/library/util/dsa_memory_manager.cpp
  ${CMAKE_SOURCE_DIR}/library/util/aligned_buffer.cpp)
nodra_apply_isa_flags(${NODRA_DATATYPE_TSAN_SOURCES})
add_executable(util_datatype_tsan_test ${NODRA_DATATYPE_TSAN_SOURCES})
target_include_directories(util_datatype_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include)
target_compile_options(util_datatype_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer -g -O1)
target_link_options(util_datatype_tsan_test PRIVATE
  -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)
target_link_libraries(util_datatype_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME util.datatype_tsan COMMAND util_datatype_tsan_test)
set_tests_properties(util.datatype_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
