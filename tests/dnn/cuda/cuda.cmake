# The CUDA plug-in's tests. The folder's program links the plug-in's runtime on the
# device-API fake (plugin_fake_device.cpp answers pluginDeviceApi()), the host
# launchers, the device API on the real libraries and the plug-in probe (whose
# "cuda.fail.<call>" switches make the host-emulation variant's calls fail), and gets
# the built plug-in's path for the tests that load it as the engine does. Without the plug-in the tests
# compile to skips. (cuDNN and cuBLAS leak nothing on the failure paths these tests
# take without a driver; a leak a later library call brings is suppressed by the
# library's name only.)
if(TARGET dnn_cuda_tests AND TARGET nodra_cuda)
  target_sources(dnn_cuda_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plugin_fake_device.cpp)
  target_link_libraries(dnn_cuda_tests PRIVATE nodra_cuda_runtime nodra_cuda_host_kernels
    nodra_cuda_device nodra_test_plugin_probe)
  target_compile_definitions(dnn_cuda_tests PRIVATE NODRA_WITH_CUDA
    NODRA_CUDA_PLUGIN_PATH="$<TARGET_FILE:nodra_cuda>"
    NODRA_CUDA_PLUGIN_DIR="$<TARGET_FILE_DIR:nodra_cuda>")
  add_dependencies(dnn_cuda_tests nodra_cuda)
endif()

# The registry's first use from several threads, in a process of its own.
if(TARGET dnn_cuda_cuda_registry_threads_test AND TARGET nodra_cuda)
  target_sources(dnn_cuda_cuda_registry_threads_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/plugin_fake_device.cpp)
  target_link_libraries(dnn_cuda_cuda_registry_threads_test PRIVATE nodra_cuda_runtime
    nodra_cuda_host_kernels)
  target_compile_definitions(dnn_cuda_cuda_registry_threads_test PRIVATE NODRA_WITH_CUDA)
endif()

# The kernels on a device (own program: the device builds' launchers in place of the
# host ones, and the runtime's transposing copy on them); skipped without one.
if(TARGET dnn_cuda_cuda_device_kernels_test)
  if(TARGET nodra_cuda)
    target_sources(dnn_cuda_cuda_device_kernels_test PRIVATE
      $<TARGET_OBJECTS:nodra_cuda_kernels_f32> $<TARGET_OBJECTS:nodra_cuda_kernels_f16>)
    target_link_libraries(dnn_cuda_cuda_device_kernels_test PRIVATE nodra_cuda_runtime
      nodra_cuda_device)
    target_compile_definitions(dnn_cuda_cuda_device_kernels_test PRIVATE NODRA_WITH_CUDA)
  endif()
  set_tests_properties(dnn.cuda.cuda_device_kernels PROPERTIES LABELS cuda_device
    SKIP_REGULAR_EXPRESSION "no CUDA device: ")
endif()

if(TARGET nodra_cuda)
  # Exactly the nine exports, from the plug-in (which links no CUDA library) and from
  # its device object.
  set(cuda_plugin_exports "checkAcceleratorError;createDnnAcceleratorInstance;destroyDnnAcceleratorInstance;getAcceleratorCount;getAcceleratorProviderID;getAcceleratorProviderName;getAcceleratorProviderType;getAcceleratorSpec;setAcceleratorCachePath")
  add_test(NAME dnn.cuda.plugin_exports
    COMMAND ${CMAKE_COMMAND} -DPLUGIN=$<TARGET_FILE:nodra_cuda> "-DEXPORTS=${cuda_plugin_exports}"
      "-DFORBIDDEN=libcuda|libcublas|libcudnn" -P ${PROJECT_SOURCE_DIR}/cmake/NodraPluginExports.cmake)
  add_test(NAME dnn.cuda.device_object_exports
    COMMAND ${CMAKE_COMMAND} -DPLUGIN=$<TARGET_FILE:nodra_cuda_device_object>
      "-DEXPORTS=${cuda_plugin_exports}" -P ${PROJECT_SOURCE_DIR}/cmake/NodraPluginExports.cmake)
  # A CPU-only process with the plug-in beside libnodra.so maps no CUDA library.
  if(TARGET nodra)
    add_executable(dnn_cuda_plugin_idle ${CMAKE_CURRENT_LIST_DIR}/end_to_end/cuda_plugin_idle.cpp)
    target_link_libraries(dnn_cuda_plugin_idle PRIVATE nodra GTest::gtest_main)
    target_include_directories(dnn_cuda_plugin_idle PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_dependencies(dnn_cuda_plugin_idle nodra_cuda)
    add_test(NAME dnn.cuda.plugin_idle COMMAND dnn_cuda_plugin_idle)
  endif()
  # No f32 add, sub, mul or fma of either build flushes denormals; a fast-math build
  # of the element-wise kernels shows that the check finds them. The PTX is compiled from the
  # kernel files with the builds' own options, for the first PTX target of
  # NODRA_CUDA_ARCHITECTURES.
  set(ptx_arch ${NODRA_CUDA_ARCHITECTURES})
  list(FILTER ptx_arch INCLUDE REGEX "-virtual$")
  list(GET ptx_arch 0 ptx_arch)
  nodra_cuda_kernel_objects(nodra_cuda_ptx_f32 OFF ${NODRA_CUDA_DEVICE_FLAGS})
  nodra_cuda_kernel_objects(nodra_cuda_ptx_f16 ON ${NODRA_CUDA_DEVICE_FLAGS})
  # The fast-math control needs one file of float arithmetic only: every other kernel
  # file would be compiled a fifth time for nothing (bench/notes/ci.md).
  add_library(nodra_cuda_ptx_fast_math OBJECT
    ${PROJECT_SOURCE_DIR}/library/dnn/cuda/kernels/eltwise.cu)
  target_compile_options(nodra_cuda_ptx_fast_math PRIVATE --use_fast_math)
  target_include_directories(nodra_cuda_ptx_fast_math PRIVATE ${PROJECT_SOURCE_DIR}/library)
  set_target_properties(nodra_cuda_ptx_f32 nodra_cuda_ptx_f16 nodra_cuda_ptx_fast_math
    PROPERTIES CUDA_PTX_COMPILATION ON CUDA_ARCHITECTURES ${ptx_arch})
  add_test(NAME dnn.cuda.ptx_keeps_denormals
    COMMAND ${CMAKE_COMMAND}
      "-DPTX=$<TARGET_OBJECTS:nodra_cuda_ptx_f32>;$<TARGET_OBJECTS:nodra_cuda_ptx_f16>"
      -DEXPECT=none -P ${PROJECT_SOURCE_DIR}/cmake/NodraCudaPtx.cmake)
  add_test(NAME dnn.cuda.ptx_fast_math_flushes
    COMMAND ${CMAKE_COMMAND} "-DPTX=$<TARGET_OBJECTS:nodra_cuda_ptx_fast_math>"
      -DEXPECT=some -P ${PROJECT_SOURCE_DIR}/cmake/NodraCudaPtx.cmake)
endif()

# The layer harness's CudaHost path loads the host-emulation variant from its
# directory (tests/api/plugins.cmake).
if(TARGET nodra_cuda_host AND TARGET nodra_test_support)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/tests/support/layer_harness.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS NODRA_CUDA_HOST_PLUGIN_DIR="$<TARGET_FILE_DIR:nodra_cuda_host>")
  add_dependencies(nodra_test_support nodra_cuda_host)
endif()

# ResNet-18 and MobileNetV2 through the C interface on the CUDA environments against
# the CPU environment, on the Vulkan end-to-end test's models (written by
# tools/make_vulkan_cnn_models.py with Debian's python3-onnx and python3-numpy; without
# them the test is not registered). The program links the engine statically and finds
# the plug-ins beside itself: beside libnodra.so (the CUDA plug-in, skipped without a
# device) and, as a copy, beside the host-emulation variant.
if(TARGET nodra_cuda AND TARGET nodra_cuda_host AND TARGET nodra)
  execute_process(COMMAND /usr/bin/python3 -c "import onnx, numpy"
    RESULT_VARIABLE nodra_onnx_missing OUTPUT_QUIET ERROR_QUIET)
  if(NOT nodra_onnx_missing)
    # Image sides of the models: the fake computes every convolution in double, so
    # the time grows with the pixels; 32 keeps every layer kind (the last feature
    # maps 1x1). CI (tools/test.sh) runs the Vulkan test's sizes, MobileNetV2 at 112
    # and ResNet-50 at 64; ResNet-18 stays at 32 (bench/notes/ci.md).
    set(NODRA_CUDA_CNN_SIZE 32 CACHE STRING "Image side of the CUDA end-to-end models")
    set(NODRA_CUDA_RESNET50_SIZE 32 CACHE STRING "Image side of the CUDA end-to-end ResNet-50")
    set(cnn_dir ${CMAKE_BINARY_DIR}/cuda_cnn_models)
    set(cnn_names resnet18 mobilenetv2 resnet50 encoder)
    list(TRANSFORM cnn_names PREPEND ${cnn_dir}/ OUTPUT_VARIABLE cnn_models)
    list(TRANSFORM cnn_models APPEND .onnx)
    add_custom_command(
      OUTPUT ${cnn_models}
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
              ${cnn_dir} 32 --only resnet18
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
              ${cnn_dir} ${NODRA_CUDA_CNN_SIZE} --resnet50-size ${NODRA_CUDA_RESNET50_SIZE}
              --encoder ci --only mobilenetv2 resnet50 encoder
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
      COMMENT "Writing the CUDA end-to-end models")
    add_custom_target(nodra_cuda_cnn_models DEPENDS ${cnn_models})
    # The same networks at full size (224, the encoder at BERT-base sizes: 12 layers,
    # hidden 768, 12 heads, sequence 128) for the test on a device, built on demand
    # (`--target nodra_cuda_cnn_models_full`: about 500 MB).
    set(cnn_full_dir ${CMAKE_BINARY_DIR}/cuda_cnn_models_full)
    list(TRANSFORM cnn_names PREPEND ${cnn_full_dir}/ OUTPUT_VARIABLE cnn_full_models)
    list(TRANSFORM cnn_full_models APPEND .onnx)
    add_custom_command(
      OUTPUT ${cnn_full_models}
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
              ${cnn_full_dir} 224 --encoder base --only ${cnn_names}
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
      COMMENT "Writing the full-size CUDA end-to-end models")
    add_custom_target(nodra_cuda_cnn_models_full DEPENDS ${cnn_full_models})
    add_executable(dnn_cuda_cnn_end_to_end
      ${CMAKE_CURRENT_LIST_DIR}/end_to_end/cuda_cnn_end_to_end.cpp)
    target_link_libraries(dnn_cuda_cnn_end_to_end PRIVATE nodra_static GTest::gtest_main)
    target_include_directories(dnn_cuda_cnn_end_to_end PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(dnn_cuda_cnn_end_to_end PRIVATE
      NODRA_CUDA_CNN_MODEL_DIR="${cnn_dir}")
    set_target_properties(dnn_cuda_cnn_end_to_end PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:nodra>)
    add_dependencies(dnn_cuda_cnn_end_to_end nodra_cuda nodra_cuda_host nodra_cuda_cnn_models)
    add_custom_command(TARGET dnn_cuda_cnn_end_to_end POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:dnn_cuda_cnn_end_to_end>
              $<TARGET_FILE_DIR:nodra_cuda_host>/)
    add_test(NAME dnn.cuda.cnn_end_to_end COMMAND dnn_cuda_cnn_end_to_end)
    set_tests_properties(dnn.cuda.cnn_end_to_end PROPERTIES LABELS cuda_device
      SKIP_REGULAR_EXPRESSION "no CUDA environment"
      ENVIRONMENT "NODRA_CUDA_CNN_MODEL_DIR=${cnn_full_dir}")
    add_test(NAME dnn.cuda.cnn_end_to_end_host
      COMMAND $<TARGET_FILE_DIR:nodra_cuda_host>/dnn_cuda_cnn_end_to_end)
  endif()
endif()
