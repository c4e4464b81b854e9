# Plug-in tests: fake BLAS and accelerator plug-ins, and scenario directories that
# each hold libnodra.so (a link to the built library) with a chosen set of plug-ins
# under the names the engine looks for. The engine finds its plug-ins beside the
# library it was loaded from, so a program that loads a scenario's libnodra.so
# sees exactly that scenario's plug-ins.
set(NODRA_PLUGIN_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/plugins)
set(NODRA_PLUGIN_SCENARIO_DIR ${CMAKE_CURRENT_BINARY_DIR}/plugin_scenarios)
set(NODRA_FAKE_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/fake_plugins)

# Shared by the test programs and the fakes: the fakes' call record. The
# ThreadSanitizer copy serves the TSan test and the TSan build of a fake.
add_library(nodra_test_plugin_probe SHARED ${NODRA_PLUGIN_TEST_DIR}/plugin_probe.cpp)
target_include_directories(nodra_test_plugin_probe PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_library(nodra_test_plugin_probe_tsan SHARED EXCLUDE_FROM_ALL
  ${NODRA_PLUGIN_TEST_DIR}/plugin_probe.cpp)
target_include_directories(nodra_test_plugin_probe_tsan PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(nodra_test_plugin_probe_tsan PRIVATE ${NODRA_TSAN_FLAGS})
target_link_options(nodra_test_plugin_probe_tsan PRIVATE -fno-sanitize=all -fsanitize=thread)

# nodra_add_fake_plugin(<target> <source> [TSAN] [OMIT <exports...>])
# The fakes of one source (and build: TSan or not) are linked from one compile of
# it, an object library: a variant that lacks some exports keeps them out of its
# dynamic symbol table through a version script, so the engine's lookup of them
# fails as it does for a plug-in that never defined them. It trades a per-variant
# build of the source for a link (the fakes' compiles 57 -> 9 CPU-s of the
# test build on two cores; bench/notes/ci.md).
function(nodra_add_fake_plugin target source)
  cmake_parse_arguments(F "TSAN" "" "OMIT" ${ARGN})
  get_filename_component(objects ${source} NAME_WE)
  set(objects nodra_${objects}_objects)
  set(probe nodra_test_plugin_probe)
  if(F_TSAN)
    string(APPEND objects _tsan)
    set(probe nodra_test_plugin_probe_tsan)
  endif()
  if(NOT TARGET ${objects})
    add_library(${objects} OBJECT EXCLUDE_FROM_ALL ${NODRA_PLUGIN_TEST_DIR}/${source}
      ${PROJECT_SOURCE_DIR}/library/util/exceptions.cpp)
    target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/library
      ${CMAKE_CURRENT_SOURCE_DIR})
    # Unique symbols (made for static locals of inline library code) would pin the
    # fake in memory and hide whether the engine unloads it.
    target_compile_options(${objects} PRIVATE -fno-gnu-unique)
    if(F_TSAN)
      target_compile_options(${objects} PRIVATE ${NODRA_TSAN_FLAGS})
    endif()
  endif()
  add_library(${target} MODULE $<TARGET_OBJECTS:${objects}>)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  if(F_TSAN)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    target_link_options(${target} PRIVATE -fno-sanitize=all -fsanitize=thread)
  endif()
  target_link_libraries(${target} PRIVATE ${probe} ${CMAKE_DL_LIBS})
  if(F_OMIT)
    # An exact name outranks the wildcard: every other symbol is exported as before.
    string(JOIN "; " omitted ${F_OMIT})
    set(script ${NODRA_FAKE_PLUGIN_DIR}/${target}.map)
    file(CONFIGURE OUTPUT ${script} CONTENT "{ global: *; local: ${omitted}; };\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${script})
  endif()
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${NODRA_FAKE_PLUGIN_DIR})
endfunction()

nodra_add_fake_plugin(fake_blas_plugin fake_blas_plugin.cpp)
nodra_add_fake_plugin(fake_blas_plugin_without_destroy fake_blas_plugin.cpp
  OMIT destroyBlasInstance)
nodra_add_fake_plugin(fake_accelerator_plugin fake_accelerator_plugin.cpp)
nodra_add_fake_plugin(fake_accelerator_plugin_required_only fake_accelerator_plugin.cpp
  OMIT createDnnAcceleratorInstanceWithGraphicsInterop releaseResources)
nodra_add_fake_plugin(fake_accelerator_plugin_tsan fake_accelerator_plugin.cpp TSAN)
set(NODRA_ACCELERATOR_REQUIRED_EXPORTS
  createDnnAcceleratorInstance destroyDnnAcceleratorInstance getAcceleratorCount
  getAcceleratorSpec getAcceleratorProviderName getAcceleratorProviderID
  getAcceleratorProviderType setAcceleratorCachePath checkAcceleratorError)
foreach(export IN LISTS NODRA_ACCELERATOR_REQUIRED_EXPORTS)
  nodra_add_fake_plugin(fake_accelerator_plugin_without_${export} fake_accelerator_plugin.cpp
    OMIT ${export})
endforeach()

# The host-emulation variant of the CUDA plug-in (never installed): its exports,
# runtime and host launchers on the device-API fake of plugins/cuda_host_device.cpp.
if(TARGET nodra_cuda)
  add_library(nodra_cuda_host MODULE ${PROJECT_SOURCE_DIR}/library/dnn/cuda/runtime/exports.cpp
    ${PROJECT_SOURCE_DIR}/library/dnn/cuda/runtime/provider_exports.cpp
    ${NODRA_PLUGIN_TEST_DIR}/cuda_host_device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/fake_cuda_device.cpp
    $<TARGET_OBJECTS:nodra_cuda_engine_objects>)
  target_include_directories(nodra_cuda_host PRIVATE ${PROJECT_SOURCE_DIR}/library
    ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(nodra_cuda_host PRIVATE nodra_cuda_runtime nodra_cuda_host_kernels
    nodra_test_plugin_probe)
  target_link_options(nodra_cuda_host PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/library/dnn/cuda/nodra_cuda.map)
  # Alone in its directory under the installed name, for the layer harness's
  # HarnessPath::CudaHost (tests/dnn/cuda/cuda.cmake).
  set_target_properties(nodra_cuda_host PROPERTIES OUTPUT_NAME nodra_cuda
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cuda_host_plugin)
endif()

# nodra_plugin_scenario(<name> [<file name>=<plug-in target>...])
set(NODRA_PLUGIN_SCENARIO_STAMPS)
function(nodra_plugin_scenario name)
  set(dir ${NODRA_PLUGIN_SCENARIO_DIR}/${name})
  set(commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:nodra> ${dir}/libnodra.so)
  set(depends nodra)
  foreach(entry IN LISTS ARGN)
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 0 file)
    list(GET parts 1 plugin)
    # Copies, not links: one fake build may play two plug-ins of one scenario, and
    # the loader would take two links to one file for one library.
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${plugin}> ${dir}/${file})
    list(APPEND depends ${plugin})
  endforeach()
  add_custom_command(OUTPUT ${dir}/.stamp ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/.stamp
    DEPENDS ${depends} VERBATIM)
  set(NODRA_PLUGIN_SCENARIO_STAMPS ${NODRA_PLUGIN_SCENARIO_STAMPS} ${dir}/.stamp PARENT_SCOPE)
endfunction()

nodra_plugin_scenario(none)
nodra_plugin_scenario(fake_blas libnodra_blas.so=fake_blas_plugin)
nodra_plugin_scenario(blas_without_destroy libnodra_blas.so=fake_blas_plugin_without_destroy)
nodra_plugin_scenario(vulkan libnodra_vulkan.so=fake_accelerator_plugin)
nodra_plugin_scenario(all
  libnodra_blas.so=fake_blas_plugin
  libnodra_vulkan.so=fake_accelerator_plugin
  libnodra_cuda.so=fake_accelerator_plugin_required_only)
foreach(export IN LISTS NODRA_ACCELERATOR_REQUIRED_EXPORTS)
  nodra_plugin_scenario(without_${export}
    libnodra_vulkan.so=fake_accelerator_plugin_without_${export}
    libnodra_cuda.so=fake_accelerator_plugin)
endforeach()
if(TARGET nodra_blas)
  nodra_plugin_scenario(real_blas libnodra_blas.so=nodra_blas)
else()
  nodra_plugin_scenario(real_blas)  # the tests skip without the plug-in
endif()
if(TARGET nodra_cuda_host)
  # With a copy of the conformance runner, which finds the plug-ins beside itself
  # (tests/conformance/conformance.cmake).
  nodra_plugin_scenario(cuda_host libnodra_cuda.so=nodra_cuda_host
    onnx_conformance=onnx_conformance)
else()
  nodra_plugin_scenario(cuda_host)  # the tests skip without the plug-in
endif()
# The CUDA plug-in with its lister and device object beside it: the host-emulation
# variant serves as the device object; then each piece missing or broken (a program
# in place of the object cannot be loaded; a fake lacks an export).
if(TARGET nodra_cuda_host)
  set(cuda_lazy libnodra_cuda.so=nodra_cuda nodra_cuda_list=nodra_cuda_list)
  nodra_plugin_scenario(cuda_lazy ${cuda_lazy} libnodra_cuda_device.so=nodra_cuda_host)
  nodra_plugin_scenario(cuda_lazy_without_lister libnodra_cuda.so=nodra_cuda
    libnodra_cuda_device.so=nodra_cuda_host)
  nodra_plugin_scenario(cuda_lazy_without_object ${cuda_lazy})
  nodra_plugin_scenario(cuda_lazy_unloadable_object ${cuda_lazy}
    libnodra_cuda_device.so=nodra_cuda_list)
  nodra_plugin_scenario(cuda_lazy_object_without_create ${cuda_lazy}
    libnodra_cuda_device.so=fake_accelerator_plugin_without_createDnnAcceleratorInstance)
else()
  foreach(name IN ITEMS cuda_lazy cuda_lazy_without_lister cuda_lazy_without_object
      cuda_lazy_unloadable_object cuda_lazy_object_without_create)
    nodra_plugin_scenario(${name})  # the tests skip without the plug-in
  endforeach()
endif()
add_custom_target(nodra_plugin_scenarios ALL DEPENDS ${NODRA_PLUGIN_SCENARIO_STAMPS})
# The ThreadSanitizer scenario, built only for the TSan test.
set(NODRA_PLUGIN_SCENARIO_STAMPS)
nodra_plugin_scenario(vulkan_tsan libnodra_vulkan.so=fake_accelerator_plugin_tsan)
add_custom_target(nodra_plugin_scenarios_tsan DEPENDS ${NODRA_PLUGIN_SCENARIO_STAMPS})

# The engine's loaders inside the test program (internal classes reachable).
target_link_libraries(runtime_plugin_loaders_test PRIVATE nodra_test_plugin_probe)
target_compile_definitions(runtime_plugin_loaders_test PRIVATE
  NODRA_PLUGIN_SCENARIO_DIR="${NODRA_PLUGIN_SCENARIO_DIR}")
add_dependencies(runtime_plugin_loaders_test nodra_plugin_scenarios)

# Networks made and destroyed on several threads over one shared plug-in, with the
# cache path and the release running beside them: under AddressSanitizer with the
# test build's fakes, and under ThreadSanitizer with a TSan build of the fake.
target_link_libraries(runtime_plugin_loaders_concurrency_test PRIVATE nodra_test_plugin_probe)
target_compile_definitions(runtime_plugin_loaders_concurrency_test PRIVATE
  NODRA_PLUGIN_SCENARIO_DIR="${NODRA_PLUGIN_SCENARIO_DIR}" NODRA_CONCURRENCY_SCENARIO="vulkan")
add_dependencies(runtime_plugin_loaders_concurrency_test nodra_plugin_scenarios)
nodra_add_tsan_test(runtime.plugin_loaders_concurrency_tsan OWN_PROGRAM
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../runtime/plugin_loaders_concurrency_test.cpp)
target_link_libraries(runtime_plugin_loaders_concurrency_tsan_test PRIVATE
  nodra_test_plugin_probe_tsan)
target_compile_definitions(runtime_plugin_loaders_concurrency_tsan_test PRIVATE
  NODRA_PLUGIN_SCENARIO_DIR="${NODRA_PLUGIN_SCENARIO_DIR}"
  NODRA_CONCURRENCY_SCENARIO="vulkan_tsan")
add_dependencies(runtime_plugin_loaders_concurrency_tsan_test nodra_plugin_scenarios_tsan)

# The C interface of a scenario's libnodra.so, loaded with dlopen: one process per
# test, since a process holds one libnodra.so.
include(GoogleTest)
add_executable(api_plugin_scenarios ${CMAKE_CURRENT_LIST_DIR}/plugin_scenarios.cpp)
target_include_directories(api_plugin_scenarios PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(api_plugin_scenarios PRIVATE nodra_test_plugin_probe GTest::gtest
  GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(api_plugin_scenarios PRIVATE
  NODRA_PLUGIN_SCENARIO_DIR="${NODRA_PLUGIN_SCENARIO_DIR}")
add_dependencies(api_plugin_scenarios nodra_plugin_scenarios)
gtest_discover_tests(api_plugin_scenarios TEST_PREFIX "api.plugin_scenarios."
  DISCOVERY_MODE PRE_TEST)

# Only the C interface and the error classes' type information leave libnodra.so.
add_test(NAME api.exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:nodra>
    -P ${CMAKE_CURRENT_LIST_DIR}/exported_symbols.cmake)
