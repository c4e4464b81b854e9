# ThreadSanitizer run of the saved convolution algorithms (the registry's source
# compiled into the run's own program).
if(TARGET nodra_cuda)
  nodra_add_tsan_test(dnn.cuda.cuda_saved_algorithms_tsan OWN_PROGRAM
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cuda_saved_algorithms_test.cpp)
  target_sources(dnn_cuda_cuda_saved_algorithms_tsan_test PRIVATE
    ${PROJECT_SOURCE_DIR}/library/dnn/cuda/runtime/saved_algorithms.cpp)
  target_compile_definitions(dnn_cuda_cuda_saved_algorithms_tsan_test PRIVATE NODRA_WITH_CUDA)
endif()
