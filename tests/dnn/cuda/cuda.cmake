# The CUDA plug-in's tests. The folder's program links the plug-in's runtime on the
# device-API fake (plugin_fake_device.cpp answers pluginDeviceApi()) and the device
# API on the real libraries, and gets the built plug-in's path for the tests that
# load it as the engine does. Without the plug-in the tests
# compile to skips. Leaks inside cuDNN's and cuBLASLt's failure paths (they run
# without a driver here) are suppressed by library name.
if(TARGET dnn_cuda_tests AND TARGET nodra_cuda)
  target_sources(dnn_cuda_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plugin_fake_device.cpp)
  target_link_libraries(dnn_cuda_tests PRIVATE nodra_cuda_runtime nodra_cuda_device)
  target_compile_definitions(dnn_cuda_tests PRIVATE NODRA_WITH_CUDA
    NODRA_CUDA_PLUGIN_PATH="$<TARGET_FILE:nodra_cuda>"
    NODRA_CUDA_PLUGIN_DIR="$<TARGET_FILE_DIR:nodra_cuda>")
  add_dependencies(dnn_cuda_tests nodra_cuda)
  foreach(name cuda_plugin cuda_registry cuda_module cuda_errors)
    set_tests_properties(dnn.cuda.${name} PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/cuda_leaks.supp:print_suppressions=0")
  endforeach()
endif()

if(TARGET nodra_cuda)
  # Exactly the nine exports.
  add_test(NAME dnn.cuda.plugin_exports
    COMMAND ${CMAKE_COMMAND} -DPLUGIN=$<TARGET_FILE:nodra_cuda>
      "-DEXPORTS=checkAcceleratorError;createDnnAcceleratorInstance;destroyDnnAcceleratorInstance;getAcceleratorCount;getAcceleratorProviderID;getAcceleratorProviderName;getAcceleratorProviderType;getAcceleratorSpec;setAcceleratorCachePath"
      -P ${PROJECT_SOURCE_DIR}/cmake/NodraPluginExports.cmake)
endif()
