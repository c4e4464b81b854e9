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

add_executable(onnx_conformance ${NODRA_CONFORMANCE_DIR}/onnx_conformance_main.cpp)
target_link_libraries(onnx_conformance PRIVATE nodra_conformance)

target_link_libraries(conformance_conformance_test PRIVATE nodra_conformance)

add_test(NAME conformance.onnx
  COMMAND onnx_conformance --expectations ${NODRA_CONFORMANCE_DIR}/onnx_expectations.txt
          --data /usr/share/libonnx-testdata/data)
# The update mode is chosen by NODRA_CONFORMANCE_UPDATE in the caller's environment.
set_tests_properties(conformance.onnx PROPERTIES TIMEOUT 600)
