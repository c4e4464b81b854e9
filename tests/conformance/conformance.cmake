# The ONNX backend-test runner: a library (tensor reading, comparison, expectations,
# running a case through the C interface), its unit test (globbed as
# conformance_conformance_test) and the program that ctest conformance.onnx runs over
# the libonnx-testdata cases against onnx_expectations.txt.
set(NODRA_CONFORMANCE_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(nodra_conformance STATIC
  ${NODRA_CONFORMANCE_DIR}/conformance.cpp
  ${NODRA_CONFORMANCE_DIR}/run_case.cpp)
target_include_directories(nodra_conformance PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(nodra_conformance PUBLIC nodra_static)

# The engine looks for its plug-ins in the directory of the file that holds its code.
# The runner links the engine statically, so that file is the runner itself: it is
# built beside libnodra.so, where the plug-ins are built, and finds them as an
# installed engine does. No search path comes from outside.
add_executable(onnx_conformance ${NODRA_CONFORMANCE_DIR}/onnx_conformance_main.cpp)
target_link_libraries(onnx_conformance PRIVATE nodra_conformance)
set_target_properties(onnx_conformance PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:nodra>)

target_link_libraries(conformance_conformance_test PRIVATE nodra_conformance)

# Plug-ins found at start-up are loaded in every run, the CPU's included: the device
# list runs on the software driver only, and what the driver and the loader keep
# until exit is not reported as leaked.
find_file(NODRA_CONFORMANCE_LVP_ICD NAMES lvp_icd.x86_64.json PATHS /usr/share/vulkan/icd.d
  NO_DEFAULT_PATH)
set(conformance_env
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/dnn/vulkan/vulkan_leaks.supp:print_suppressions=0")
if(NODRA_CONFORMANCE_LVP_ICD)
  list(APPEND conformance_env
    "VK_DRIVER_FILES=${NODRA_CONFORMANCE_LVP_ICD}" "VK_ICD_FILENAMES=${NODRA_CONFORMANCE_LVP_ICD}")
endif()

add_test(NAME conformance.onnx
  COMMAND onnx_conformance --expectations ${NODRA_CONFORMANCE_DIR}/onnx_expectations.txt
          --data /usr/share/libonnx-testdata/data)
# The update mode is chosen by NODRA_CONFORMANCE_UPDATE in the caller's environment.
set_tests_properties(conformance.onnx PROPERTIES TIMEOUT 600 ENVIRONMENT "${conformance_env}")

# The Vulkan records: the cases of the operators the plug-in runs, listed in one
# expectations file per record (half precision passes fewer cases), on the software
# device under validation, with the build tree's shader cache (shared with the
# dnn.vulkan tests) so that each shader is compiled once per build, and the dnn.vulkan
# tests' driver settings (tests/dnn/vulkan/vulkan.cmake).
if(TARGET nodra_vulkan)
  add_dependencies(onnx_conformance nodra_vulkan)
  foreach(environment vulkan vulkan-fp16)
    string(REPLACE "-" "_" suffix ${environment})
    add_test(NAME conformance.onnx_${suffix}
      COMMAND onnx_conformance --environment ${environment} --listed-only
              --expectations ${NODRA_CONFORMANCE_DIR}/onnx_expectations_${suffix}.txt
              --cache ${CMAKE_BINARY_DIR}/vulkan_shader_cache
              --data /usr/share/libonnx-testdata/data)
    set_tests_properties(conformance.onnx_${suffix} PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 FAIL_REGULAR_EXPRESSION "Validation Error"
      ENVIRONMENT
        "${conformance_env};LP_NUM_THREADS=2;NODRA_VK_VALIDATION=1;NODRA_VK_ALLOW_SOFTWARE_DEVICE=1;NODRA_VK_QUEUE_TIMEOUT=600;NODRA_VK_QUEUE_SPIN_MS=0;GALLIVM_PERF=nopt")
  endforeach()
endif()

# The CUDA records on a device, through the plug-in beside libnodra.so: skipped where
# the plug-in lists no device.
if(TARGET nodra_cuda)
  add_dependencies(onnx_conformance nodra_cuda)
  foreach(environment cuda cuda-fp16)
    string(REPLACE "-" "_" suffix ${environment})
    add_test(NAME conformance.onnx_${suffix}
      COMMAND onnx_conformance --environment ${environment} --listed-only
              --expectations ${NODRA_CONFORMANCE_DIR}/onnx_expectations_${suffix}.txt
              --data /usr/share/libonnx-testdata/data)
    set_tests_properties(conformance.onnx_${suffix} PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS cuda_device ENVIRONMENT "${conformance_env}")
  endforeach()
endif()

# The CUDA records of the plug-in's host-emulation variant (the cuda_host plug-in
# scenario, tests/api/plugins.cmake), through the runner's copy beside it: the
# plug-in's module code on its device-API fake, against the expectations files of
# the cuda and cuda-fp16 environments.
if(TARGET nodra_cuda_host)
  foreach(environment cuda cuda-fp16)
    string(REPLACE "-" "_" suffix ${environment})
    add_test(NAME conformance.onnx_${suffix}_host
      COMMAND ${NODRA_PLUGIN_SCENARIO_DIR}/cuda_host/onnx_conformance
              --environment ${environment} --listed-only --emulated-device
              --expectations ${NODRA_CONFORMANCE_DIR}/onnx_expectations_${suffix}.txt
              --data /usr/share/libonnx-testdata/data)
    set_tests_properties(conformance.onnx_${suffix}_host PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "${conformance_env}")
  endforeach()
endif()
