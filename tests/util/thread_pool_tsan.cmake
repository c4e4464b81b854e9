# ThreadSanitizer run of the thread pool tests. The executable is built from the
# test and the library sources it needs, not from the sanitizer test build's
# library, so no AddressSanitizer object ends up in it. The build type's global
# flags may carry -fsanitize=address,undefined (Asan build); the target's own
# options come after them on the command line and switch those off first.
set(NODRA_TSAN_FLAGS -fno-sanitize=all -fsanitize=thread -fno-omit-frame-pointer)

add_executable(util_thread_pool_tsan_test
  ${CMAKE_CURRENT_LIST_DIR}/thread_pool_test.cpp
  ${CMAKE_SOURCE_DIR}/library/util/thread_pool.cpp
  ${CMAKE_SOURCE_DIR}/library/util/exceptions.cpp)
target_include_directories(util_thread_pool_tsan_test PRIVATE
  ${CMAKE_SOURCE_DIR}/library
  ${CMAKE_SOURCE_DIR}/include)
target_compile_options(util_thread_pool_tsan_test PRIVATE ${NODRA_TSAN_FLAGS} -g -O1)
target_link_options(util_thread_pool_tsan_test PRIVATE ${NODRA_TSAN_FLAGS})
target_link_libraries(util_thread_pool_tsan_test PRIVATE
  GTest::gtest GTest::gtest_main Threads::Threads)

add_test(NAME util.thread_pool_tsan COMMAND util_thread_pool_tsan_test)
set_tests_properties(util.thread_pool_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
