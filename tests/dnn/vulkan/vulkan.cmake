# The Vulkan plug-in's tests: the folder's program links the plug-in core (its
# classes) and gets the built plug-in's path for the tests that load it as the
# engine does. Without the plug-in the tests compile to skips.
#
# Every run uses the software driver (lavapipe) with two driver threads, lists
# software devices, and runs under the validation layer, whose error messages abort
# the process; a run whose output holds "Validation Error" fails as well. The queue
# limit is 600 s: on two loaded cores a wait can pass the default 30 s. Waiting
# callers sleep at once (NODRA_VK_QUEUE_SPIN_MS=0): the software driver compiles each
# pipeline during the queue wait, and a caller yielding for a second kept taking the
# cores it needs; it trades a few microseconds per short wait for a shorter run
# (dnn.vulkan.vulkan_gemm with a cold cache; bench/notes/ci.md). The driver
# compiles each shader without LLVM's optimisation passes (GALLIVM_PERF=nopt): the
# same shaders run, in slower code, and with a cold shader cache compiling dominates
# (dnn.vulkan.cnn_end_to_end; bench/notes/ci.md). Leaks
# inside the driver, the loader and the layer are suppressed by library name.
# (The dynamic thread-local blocks are left untracked for every entry: tests/CMakeLists.txt.)
# dnn.vulkan.vulkan_plugin_default runs without the software-device opt-in.
if(TARGET dnn_vulkan_tests)
  if(TARGET nodra_vulkan)
    target_link_libraries(dnn_vulkan_tests PRIVATE nodra_vulkan_core)
    target_compile_definitions(dnn_vulkan_tests PRIVATE NODRA_WITH_VULKAN
      NODRA_VULKAN_PLUGIN_PATH="$<TARGET_FILE:nodra_vulkan>"
      NODRA_VULKAN_PLUGIN_DIR="$<TARGET_FILE_DIR:nodra_vulkan>"
      # One shader cache for the build tree: a shader is compiled once per build.
      NODRA_VULKAN_SHADER_CACHE=L"${CMAKE_BINARY_DIR}/vulkan_shader_cache")
    # (The shader files test includes the embedded shader table.)
    add_dependencies(dnn_vulkan_tests nodra_vulkan nodra_vulkan_shader_files)
  endif()
  # One device: only the software driver's manifest is read.
  find_file(NODRA_LVP_ICD NAMES lvp_icd.x86_64.json PATHS /usr/share/vulkan/icd.d NO_DEFAULT_PATH)
  set(vulkan_env
    "LP_NUM_THREADS=2"
    "NODRA_VK_VALIDATION=1"
    "NODRA_VK_QUEUE_TIMEOUT=600"
    "NODRA_VK_QUEUE_SPIN_MS=0"
    "GALLIVM_PERF=nopt"
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/vulkan_leaks.supp:print_suppressions=0")
  if(NODRA_LVP_ICD)
    list(APPEND vulkan_env "VK_DRIVER_FILES=${NODRA_LVP_ICD}" "VK_ICD_FILENAMES=${NODRA_LVP_ICD}")
  endif()
  foreach(name vulkan_tables vulkan_device vulkan_plugin vulkan_memory vulkan_shader
      vulkan_layer_harness vulkan_gemm vulkan_activation vulkan_eltwise vulkan_select
      vulkan_softmax vulkan_layer_ops vulkan_convolution vulkan_convolution_paths
      vulkan_data_movement vulkan_attention_chain vulkan_reduce vulkan_normalization
      vulkan_spatial_layers vulkan_pad_layers vulkan_resize_layers vulkan_scatter_layers
      vulkan_deconvolution_layers vulkan_attention vulkan_lstm vulkan_random
      vulkan_image_interop vulkan_coopmat_gemm)
    set_tests_properties(dnn.vulkan.${name} PROPERTIES
      ENVIRONMENT "${vulkan_env};NODRA_VK_ALLOW_SOFTWARE_DEVICE=1"
      FAIL_REGULAR_EXPRESSION "Validation Error")
  endforeach()
  # The normalization and (float) FlashAttention tables again under subgroup sizes 4
  # and 16 of the software device (its default is 8).
  if(TARGET nodra_vulkan)
    foreach(width 128 512)
      math(EXPR lanes "${width} / 32")
      add_test(NAME dnn.vulkan.vulkan_normalization_sg${lanes}
        COMMAND dnn_vulkan_tests --gtest_filter=VulkanNormalizationTest/*)
      add_test(NAME dnn.vulkan.vulkan_attention_sg${lanes}
        COMMAND dnn_vulkan_tests
          --gtest_filter=VulkanAttentionTest/0.FlashAttentionAndTheNaivePathMatchTheReference)
      set_tests_properties(dnn.vulkan.vulkan_normalization_sg${lanes}
        dnn.vulkan.vulkan_attention_sg${lanes} PROPERTIES
        ENVIRONMENT "${vulkan_env};NODRA_VK_ALLOW_SOFTWARE_DEVICE=1;LP_NATIVE_VECTOR_WIDTH=${width}"
        FAIL_REGULAR_EXPRESSION "Validation Error")
    endforeach()
  endif()
  set_tests_properties(dnn.vulkan.vulkan_plugin_default PROPERTIES
    ENVIRONMENT "${vulkan_env}"
    FAIL_REGULAR_EXPRESSION "Validation Error")
  # Layer tests whose harness checks also run on the Vulkan records (the element-wise
  # layers, the reductions). The device path does not depend on the instruction-set level, so only
  # the AVX2 entry of each lists the software device; the other levels skip it.
  if(TARGET nodra_vulkan)
    foreach(name activation_layers relu_layer prelu_layer clip_layer eltwise_onnx
        convert_value_layer_graph reduce_layer)
      set_tests_properties(core.graph.layer.${name}.avx2 PROPERTIES
        ENVIRONMENT "${vulkan_env};NODRA_VK_ALLOW_SOFTWARE_DEVICE=1"
        FAIL_REGULAR_EXPRESSION "Validation Error")
    endforeach()
    # (One of the longest entries: started early by the COST table in
    # tests/CMakeLists.txt.)
    set_tests_properties(core.graph.layer.where_layer PROPERTIES
      ENVIRONMENT "${vulkan_env};NODRA_VK_ALLOW_SOFTWARE_DEVICE=1"
      FAIL_REGULAR_EXPRESSION "Validation Error")
  endif()
endif()

# The layer harness's Vulkan path loads the plug-in from the build tree, with the
# build tree's shader cache.
if(TARGET nodra_vulkan AND TARGET nodra_test_support)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/tests/support/layer_harness.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS NODRA_VULKAN_PLUGIN_DIR="$<TARGET_FILE_DIR:nodra_vulkan>"
    NODRA_VULKAN_SHADER_CACHE_DIR="${CMAKE_BINARY_DIR}/vulkan_shader_cache")
  add_dependencies(nodra_test_support nodra_vulkan)
endif()

# The plug-in exports exactly its eleven entry points and does not link the loader.
if(TARGET nodra_vulkan)
  add_test(NAME dnn.vulkan.plugin_exports
    COMMAND ${CMAKE_COMMAND} -DPLUGIN=$<TARGET_FILE:nodra_vulkan>
      "-DEXPORTS=checkAcceleratorError;createDnnAcceleratorInstance;createDnnAcceleratorInstanceWithGraphicsInterop;destroyDnnAcceleratorInstance;getAcceleratorCount;getAcceleratorProviderID;getAcceleratorProviderName;getAcceleratorProviderType;getAcceleratorSpec;releaseResources;setAcceleratorCachePath"
      -DFORBIDDEN=libvulkan -P ${PROJECT_SOURCE_DIR}/cmake/NodraPluginExports.cmake)
endif()

# A CPU-only process with the plug-in beside libnodra.so keeps no Vulkan driver
# mapped (a program of its own: dnn_vulkan_tests pins the software driver).
if(TARGET nodra_vulkan AND TARGET nodra)
  add_executable(dnn_vulkan_plugin_idle ${CMAKE_CURRENT_LIST_DIR}/end_to_end/vulkan_plugin_idle.cpp)
  target_link_libraries(dnn_vulkan_plugin_idle PRIVATE nodra GTest::gtest_main)
  target_include_directories(dnn_vulkan_plugin_idle PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_dependencies(dnn_vulkan_plugin_idle nodra_vulkan)
  add_test(NAME dnn.vulkan.plugin_idle COMMAND dnn_vulkan_plugin_idle)
  set_tests_properties(dnn.vulkan.plugin_idle PROPERTIES
    ENVIRONMENT "${vulkan_env};NODRA_VK_ALLOW_SOFTWARE_DEVICE=1"
    FAIL_REGULAR_EXPRESSION "Validation Error")
endif()

# ResNet-18, ResNet-50, MobileNetV2, a BERT-like encoder and the two half-range models
# through the C interface on the Vulkan environments against the CPU environment. The models come from tools/make_vulkan_cnn_models.py
# (Debian's python3-onnx and python3-numpy) into the build tree; without those
# packages the test is not registered.
if(TARGET nodra_vulkan AND TARGET nodra)
  execute_process(COMMAND /usr/bin/python3 -c "import onnx, numpy"
    RESULT_VARIABLE nodra_onnx_missing OUTPUT_QUIET ERROR_QUIET)
  if(nodra_onnx_missing)
    message(STATUS "python3-onnx or python3-numpy missing: dnn.vulkan.cnn_end_to_end not built")
  else()
    # Image side of the models. With every convolution on the software device, 224
    # runs in about 20 s alone under ASan (about a minute beside other tests with a
    # cold shader cache); CI (tools/test.sh) builds them at 112.
    set(NODRA_VULKAN_CNN_SIZE 224 CACHE STRING "Image side of the Vulkan end-to-end models")
    # ResNet-50 at 64 keeps every layer (its last feature map is 2x2) at about a
    # second per prediction on the software device.
    set(cnn_dir ${CMAKE_BINARY_DIR}/vulkan_cnn_models)
    set(cnn_models resnet18 mobilenetv2 resnet50 encoder logmel vad_lstm log_relu)
    list(TRANSFORM cnn_models PREPEND ${cnn_dir}/)
    list(TRANSFORM cnn_models APPEND .onnx)
    add_custom_command(
      OUTPUT ${cnn_models}
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
              ${cnn_dir} ${NODRA_VULKAN_CNN_SIZE} --resnet50-size 64 --encoder ci
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_vulkan_cnn_models.py
      COMMENT "Writing the Vulkan end-to-end models")
    add_custom_target(nodra_vulkan_cnn_models DEPENDS ${cnn_models})
    add_executable(dnn_vulkan_cnn_end_to_end
      ${CMAKE_CURRENT_LIST_DIR}/end_to_end/vulkan_cnn_end_to_end.cpp)
    target_link_libraries(dnn_vulkan_cnn_end_to_end PRIVATE nodra GTest::gtest_main)
    target_include_directories(dnn_vulkan_cnn_end_to_end PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(dnn_vulkan_cnn_end_to_end PRIVATE
      NODRA_VULKAN_CNN_MODEL_DIR="${cnn_dir}"
      NODRA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
      NODRA_VULKAN_SHADER_CACHE_DIR="${CMAKE_BINARY_DIR}/vulkan_shader_cache")
    add_dependencies(dnn_vulkan_cnn_end_to_end nodra_vulkan nodra_vulkan_cnn_models)
    add_test(NAME dnn.vulkan.cnn_end_to_end COMMAND dnn_vulkan_cnn_end_to_end)
    # (One of the longest entries: started early by the COST table in
    # tests/CMakeLists.txt.)
    set_tests_properties(dnn.vulkan.cnn_end_to_end PROPERTIES
      ENVIRONMENT "${vulkan_env};NODRA_VK_ALLOW_SOFTWARE_DEVICE=1"
      FAIL_REGULAR_EXPRESSION "Validation Error")
  endif()
endif()
