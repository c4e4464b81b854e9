# The library as another project uses it: installed into a scratch prefix, then a
# small C program built against it through find_package(nodra), through
# pkg-config --cflags --libs nodra, and with add_subdirectory of the source tree
# (a build of its own without a build type, kept between runs in the build tree,
# so only its first run builds the whole library). The consumers
# of the installed tree are built with the library's own flags, so that a sanitizer
# build links as one.
set(NODRA_CONSUMER_JOBS 3 CACHE STRING "Parallel jobs of the add_subdirectory consumer build")
# The add_subdirectory consumer is a clang project where clang is installed: the
# sanitizer build has compiled the library with GCC already, and clang compiles it
# faster (api.consumer.add_subdirectory; bench/notes/ci.md).
find_program(NODRA_CONSUMER_CLANG clang)
find_program(NODRA_CONSUMER_CLANGXX clang++)
set(nodra_consumer_sub_options)
if(NODRA_CONSUMER_CLANG AND NODRA_CONSUMER_CLANGXX)
  set(nodra_consumer_sub_options "-DSUB_C_COMPILER=${NODRA_CONSUMER_CLANG}"
    "-DSUB_CXX_COMPILER=${NODRA_CONSUMER_CLANGXX}")
endif()
# Its CUDA plug-in's device code is the including build's (tools/test.sh: 7.5 alone):
# the check is of the build, not of the architectures, and nvcc compiles each
# architecture apart (bench/notes/ci.md).
if(DEFINED NODRA_CUDA_ARCHITECTURES)
  string(REPLACE ";" "\\;" nodra_consumer_cuda_arg "${NODRA_CUDA_ARCHITECTURES}")
  list(APPEND nodra_consumer_sub_options "-DSUB_CUDA_ARCHITECTURES=${nodra_consumer_cuda_arg}")
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" nodra_build_type)
set(nodra_consumer_work ${CMAKE_CURRENT_BINARY_DIR}/consumers)
set(nodra_consumer_plugins)
if(TARGET nodra_blas)
  list(APPEND nodra_consumer_plugins libnodra_blas.so)
endif()
if(TARGET nodra_cuda)
  list(APPEND nodra_consumer_plugins libnodra_cuda.so libnodra_cuda_device.so nodra_cuda_list)
endif()
string(JOIN "\\;" nodra_consumer_plugins_arg ${nodra_consumer_plugins})
foreach(step IN ITEMS install find_package pkg_config add_subdirectory)
  add_test(NAME api.consumer.${step}
    COMMAND ${CMAKE_COMMAND} -DSTEP=${step} -DWORK=${nodra_consumer_work}
      -DPREFIX=${nodra_consumer_work}/prefix -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DMODEL=${PROJECT_SOURCE_DIR}/examples/models/tiny_net.onnx
      -DGENERATOR=${CMAKE_GENERATOR} -DC_COMPILER=${CMAKE_C_COMPILER}
      "-DC_FLAGS=${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${nodra_build_type}}"
      -DJOBS=${NODRA_CONSUMER_JOBS} "-DPLUGINS=${nodra_consumer_plugins_arg}"
      ${nodra_consumer_sub_options}
      -DVERSION=${PROJECT_VERSION}
      -DSOVERSION=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
      -P ${CMAKE_CURRENT_LIST_DIR}/consumer/check_consumer.cmake)
endforeach()
set_tests_properties(api.consumer.install PROPERTIES FIXTURES_SETUP nodra_installed)
set_tests_properties(api.consumer.find_package api.consumer.pkg_config PROPERTIES
  FIXTURES_REQUIRED nodra_installed)
set_tests_properties(api.consumer.add_subdirectory PROPERTIES TIMEOUT 3600)
if(NOT NODRA_INSTALL)
  set_tests_properties(api.consumer.install api.consumer.find_package api.consumer.pkg_config
    PROPERTIES DISABLED TRUE)
endif()
