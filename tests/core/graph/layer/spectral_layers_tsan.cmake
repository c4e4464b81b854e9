# ThreadSanitizer run of DFT and STFT spread over the pool, each task with its own
# transform object.
nodra_add_tsan_test(core.graph.layer.spectral_layers_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spectral_layers_test.cpp
  ARGS --gtest_filter=*GiveTheValuesOfOneThread)
