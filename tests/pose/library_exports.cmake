# Fails unless LIBRARY (libnodra_pose_estimate.so) exports exactly its nine functions
# by name, needs libnodra.so and finds it beside itself through RUNPATH $ORIGIN. Run
# with cmake -P; the test tree's automatic include of *.cmake files finds nothing to
# do here.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
set(expected nodraCreatePoseEstimator nodraDestroyPoseEstimator nodraPoseEstimatorCompute
  nodraPoseEstimatorGetObjectCount nodraPoseEstimatorGetObjectFace
  nodraPoseEstimatorGetObjectHand nodraPoseEstimatorGetObjectPose
  nodraPoseEstimatorGetObjectUpPose nodraPoseEstimatorSetThreshold)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) T ")
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    list(APPEND found "${line}")
  endif()
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " text "${found}")
  message(FATAL_ERROR "the library exports other than its nine functions:\n  ${text}")
endif()
find_program(OBJDUMP objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "NEEDED +libnodra\\.so\\.")
  message(FATAL_ERROR "the library does not link libnodra.so:\n${dynamic}")
endif()
if(NOT dynamic MATCHES "RUNPATH +\\$ORIGIN")
  message(FATAL_ERROR "the library has no RUNPATH $ORIGIN:\n${dynamic}")
endif()
message(STATUS "nine exports, libnodra.so found through RUNPATH $ORIGIN")
