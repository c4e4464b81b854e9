# The install and the three ways another project links libnodra (and, through
# pkg-config, libnodra_pose_estimate). Run with cmake -P
# (the test tree's automatic include of *.cmake files finds nothing to do here):
#   -DSTEP=install|find_package|pkg_config|add_subdirectory
#   -DWORK=<scratch directory> -DPREFIX=<install prefix> -DLIBDIR=<lib dir in it>
#   -DBUILD_DIR=<the built tree> -DSOURCE_DIR=<the project> -DMODEL=<model to run>
#   -DGENERATOR=... -DC_COMPILER=... -DC_FLAGS=... (consumers built like the library)
#   -DJOBS=<parallel build jobs> -DPLUGINS=<plug-in file names expected beside it>
#   -DVERSION=<project version> -DSOVERSION=<soname version>
#   [-DSUB_C_COMPILER=... -DSUB_CXX_COMPILER=...] (the add_subdirectory consumer's)
#   [-DSUB_CUDA_ARCHITECTURES=...] (its NODRA_CUDA_ARCHITECTURES)
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR})
# PLUGINS arrives with its separators escaped (one -D argument).
string(REPLACE "\\;" ";" PLUGINS "${PLUGINS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nexit ${code}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(run_consumer program)
  run(${program} ${MODEL})
  if(NOT run_output MATCHES "consumer: [0-9]+ environment\\(s\\), output of 10 values")
    message(FATAL_ERROR "unexpected consumer output: ${run_output}")
  endif()
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  set(lib ${PREFIX}/${LIBDIR})
  foreach(file IN ITEMS
      ${lib}/libnodra.so.${VERSION} ${lib}/libnodra.so.${SOVERSION} ${lib}/libnodra.so
      ${lib}/libnodra_pose_estimate.so.${SOVERSION} ${lib}/libnodra_pose_estimate.so
      ${PREFIX}/include/nodra/nodra.h ${PREFIX}/include/nodra/nodra_export.h
      ${PREFIX}/include/nodra/nodra_pose_estimate.h ${lib}/pkgconfig/nodra_pose_estimate.pc
      ${lib}/cmake/nodra/nodraConfig.cmake ${lib}/cmake/nodra/nodraConfigVersion.cmake
      ${lib}/cmake/nodra/nodraTargets.cmake ${lib}/pkgconfig/nodra.pc)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  foreach(plugin IN LISTS PLUGINS)
    if(NOT EXISTS ${lib}/${plugin})
      message(FATAL_ERROR "plug-in not installed beside libnodra.so: ${plugin}")
    endif()
  endforeach()
  # The installed run command finds the installed library, and the library its
  # plug-ins beside it.
  if(EXISTS ${PREFIX}/bin/nodra_run)
    run(${PREFIX}/bin/nodra_run --list-envs)
    if(PLUGINS MATCHES "libnodra_blas\\.so" AND NOT run_output MATCHES "\tcpu\\+blas\t")
      message(FATAL_ERROR "the installed library does not offer its BLAS plug-in:\n${run_output}")
    endif()
  endif()
  find_program(OBJDUMP objdump REQUIRED)
  run(${OBJDUMP} -p ${lib}/libnodra.so)
  if(NOT run_output MATCHES "SONAME +libnodra\\.so\\.${SOVERSION}\n")
    message(FATAL_ERROR "libnodra.so has no soname libnodra.so.${SOVERSION}:\n${run_output}")
  endif()

elseif(STEP STREQUAL "find_package")
  set(build ${WORK}/find_package)
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${consumer_dir} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
      -DCMAKE_PREFIX_PATH=${PREFIX} -DNODRA_WANTED_VERSION=${VERSION})
  run(${CMAKE_COMMAND} --build ${build})
  run_consumer(${build}/consumer)
  # The version file refuses another minor version.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK}/find_package_other
      -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DNODRA_WANTED_VERSION=${VERSION}.99
    RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${WORK}/find_package_other)
  if(code EQUAL 0)
    message(FATAL_ERROR "find_package(nodra ${VERSION}.99) accepted version ${VERSION}")
  endif()

elseif(STEP STREQUAL "pkg_config")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
      ${PKG_CONFIG} --cflags --libs nodra)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
  file(MAKE_DIRECTORY ${WORK}/pkg_config)
  run(${C_COMPILER} ${c_flags} ${consumer_dir}/main.c ${flags}
      -Wl,-rpath,${PREFIX}/${LIBDIR} -o ${WORK}/pkg_config/consumer)
  run_consumer(${WORK}/pkg_config/consumer)
  # The pose-estimator library, whose package requires nodra's.
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig
      ${PKG_CONFIG} --cflags --libs nodra_pose_estimate)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} ${c_flags} -std=c99 -pedantic ${consumer_dir}/pose_main.c ${flags}
      -Wl,-rpath,${PREFIX}/${LIBDIR} -o ${WORK}/pkg_config/pose_consumer)
  run(${WORK}/pkg_config/pose_consumer)
  if(NOT run_output MATCHES "pose consumer: records of 20, 404 and 1364 bytes")
    message(FATAL_ERROR "unexpected pose consumer output: ${run_output}")
  endif()

elseif(STEP STREQUAL "add_subdirectory")
  # The build directory is kept between runs: a rerun only rebuilds what changed.
  # No build type (the including project's choice, here none): unoptimised, the
  # quickest build of the whole library, the more so in large batches (the
  # including project's choice too: the library's sources are read once per batch).
  # Batches of 100 make three units of the library and one per instruction set, each
  # under 1.5 GB of compiler memory: about a sixth less compile time than batches of
  # 32 (ctest library.unity_names* show that any batching of them compiles).
  set(build ${WORK}/add_subdirectory)
  set(compilers)
  if(SUB_C_COMPILER AND SUB_CXX_COMPILER)
    set(compilers -DCMAKE_C_COMPILER=${SUB_C_COMPILER} -DCMAKE_CXX_COMPILER=${SUB_CXX_COMPILER})
  endif()
  # (A list, given through an initial cache file: run() would split it.)
  set(initial_cache ${WORK}/add_subdirectory_cache.cmake)
  file(WRITE ${initial_cache} "")
  if(SUB_CUDA_ARCHITECTURES)
    file(WRITE ${initial_cache}
      "set(NODRA_CUDA_ARCHITECTURES \"${SUB_CUDA_ARCHITECTURES}\" CACHE STRING \"\")\n")
  endif()
  run(${CMAKE_COMMAND} -C ${initial_cache} -S ${consumer_dir}/subproject -B ${build}
      -G ${GENERATOR} -DNODRA_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_UNITY_BUILD_BATCH_SIZE=100
      ${compilers})
  run(${CMAKE_COMMAND} --build ${build} --parallel ${JOBS})
  foreach(plugin IN LISTS PLUGINS)
    if(NOT EXISTS ${build}/nodra/library/${plugin})
      message(FATAL_ERROR "plug-in not built beside libnodra.so: ${plugin}")
    endif()
  endforeach()
  run_consumer(${build}/consumer)

else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
