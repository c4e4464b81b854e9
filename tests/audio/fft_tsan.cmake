# ThreadSanitizer run of the FFT: two objects executed at the same time on two
# threads, each with its own scratch buffers.
nodra_add_tsan_test(audio.fft_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fft_test.cpp
  ARGS --gtest_filter=*ObjectsOnTwoThreads*/AVX2)
