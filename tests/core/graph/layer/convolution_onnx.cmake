# The ONNX convolution cases run through the backend-test runner's library.
target_link_libraries(core_graph_layer_convolution_onnx_test PRIVATE nodra_conformance)
