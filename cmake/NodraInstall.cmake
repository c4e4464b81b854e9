# Installation: libnodra.so (with its versioned file and soname link), the plug-ins
# beside it (the engine looks for them in its own directory), the pose-estimator
# library beside it too (it finds libnodra.so through RUNPATH $ORIGIN; in the package
# as nodra::nodra_pose_estimate, for pkg-config as nodra_pose_estimate), the public headers,
# the run command, a CMake package (find_package(nodra) gives nodra::nodra, with a
# version file) and nodra.pc for pkg-config. Every installed file finds the others
# relative to itself, so the tree may be installed under any prefix
# (cmake --install <build> --prefix <dir>) and moved.
include(CMakePackageConfigHelpers)

set(NODRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nodra
  CACHE STRING "Where the CMake package files of nodra are installed")

install(TARGETS nodra nodra_pose_estimate EXPORT nodraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(plugin IN ITEMS nodra_blas nodra_vulkan nodra_cuda)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
# The plug-ins' device listers, and the CUDA plug-in's device object, lie beside them.
foreach(lister IN ITEMS nodra_vulkan_list nodra_cuda_list)
  if(TARGET ${lister})
    install(TARGETS ${lister} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()
if(TARGET nodra_cuda_device_object)
  install(TARGETS nodra_cuda_device_object LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nodra
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
if(TARGET nodra_run)
  file(RELATIVE_PATH nodra_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(nodra_run PROPERTIES INSTALL_RPATH "$ORIGIN/${nodra_bin_to_lib}")
  install(TARGETS nodra_run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET nodra_encrypt)
  install(TARGETS nodra_encrypt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package.
install(EXPORT nodraTargets NAMESPACE nodra:: DESTINATION ${NODRA_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nodraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nodraConfig.cmake INSTALL_DESTINATION ${NODRA_INSTALL_CMAKEDIR})
# 0.x: only the same minor version is compatible, as the soname says.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nodraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nodraConfig.cmake ${PROJECT_BINARY_DIR}/nodraConfigVersion.cmake
  DESTINATION ${NODRA_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own directory.
set(nodra_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(NODRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH nodra_pc_up /${nodra_pc_dir} /)
  string(REGEX REPLACE "/$" "" nodra_pc_up "${nodra_pc_up}")
  set(NODRA_PC_PREFIX "\${pcfiledir}/${nodra_pc_up}")
endif()
foreach(pc IN ITEMS nodra nodra_pose_estimate)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${nodra_pc_dir})
endforeach()
