# The pose-estimator library's tests.
# - pose.library_exports: the nine exports, the link to libnodra.so and RUNPATH.
add_test(NAME pose.library_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:nodra_pose_estimate>
    -P ${CMAKE_CURRENT_LIST_DIR}/library_exports.cmake)
