# ThreadSanitizer run of the LSTM layer: small bidirectional steps run both directions
# at once, one thread each, after the projections on the whole pool.
nodra_add_tsan_test(core.graph.layer.lstm_layer_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lstm_layer_test.cpp)
