# The pose-estimator library's tests.
# - pose.plane_resampler, pose.pose_keypoints, pose.pose_peaks and pose.pose_assembly
#   (the folder's program): the library's plane arithmetic and multi-person stages,
#   their sources compiled into the program.
# - pose.estimator_api: the exports as a host calls them, from a program that links
#   libnodra_pose_estimate.so and libnodra.so (the engine's test archive would be a
#   second engine beside the one the library links).
# - pose.library_exports: the nine exports, the link to libnodra.so and RUNPATH.
# - pose.plane_resampler_tsan: the resampler's threads under ThreadSanitizer, in a
#   program of its own (the resampler needs nothing of the engine).
set(nodra_pose_units ${PROJECT_SOURCE_DIR}/library/pose/plane_resampler.cpp
  ${PROJECT_SOURCE_DIR}/library/pose/pose_assembly.cpp
  ${PROJECT_SOURCE_DIR}/library/pose/pose_keypoints.cpp
  ${PROJECT_SOURCE_DIR}/library/pose/pose_peaks.cpp)
target_sources(pose_tests PRIVATE ${nodra_pose_units})
set_source_files_properties(${nodra_pose_units} TARGET_DIRECTORY pose_tests PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)

add_executable(pose_estimator_api ${CMAKE_CURRENT_LIST_DIR}/estimator_api.cpp)
target_include_directories(pose_estimator_api PRIVATE ${PROJECT_SOURCE_DIR}/library)
target_link_libraries(pose_estimator_api PRIVATE nodra_pose_estimate nodra GTest::gtest_main)
target_compile_options(pose_estimator_api PRIVATE ${NODRA_TEST_OPTIONS})
target_compile_definitions(pose_estimator_api PRIVATE
  NODRA_POSE_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data/onnx/pose")
add_test(NAME pose.estimator_api COMMAND pose_estimator_api)

add_test(NAME pose.library_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:nodra_pose_estimate>
    -P ${CMAKE_CURRENT_LIST_DIR}/library_exports.cmake)

add_executable(pose_plane_resampler_tsan ${CMAKE_CURRENT_LIST_DIR}/plane_resampler_test.cpp
  ${PROJECT_SOURCE_DIR}/library/pose/plane_resampler.cpp)
target_include_directories(pose_plane_resampler_tsan PRIVATE ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/library ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(pose_plane_resampler_tsan PRIVATE ${NODRA_TSAN_FLAGS})
target_link_options(pose_plane_resampler_tsan PRIVATE -fno-sanitize=all -fsanitize=thread)
target_link_libraries(pose_plane_resampler_tsan PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME pose.plane_resampler_tsan COMMAND pose_plane_resampler_tsan)
set_tests_properties(pose.plane_resampler_tsan PROPERTIES
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
