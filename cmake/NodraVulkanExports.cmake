# Fails unless `nm -D --defined-only` of PLUGIN lists exactly the plug-in's eleven
# exports and `ldd` shows no libvulkan. Run as a script: cmake -DPLUGIN=<so> -P ...
set(expected
  checkAcceleratorError createDnnAcceleratorInstance
  createDnnAcceleratorInstanceWithGraphicsInterop destroyDnnAcceleratorInstance
  getAcceleratorCount getAcceleratorProviderID getAcceleratorProviderName
  getAcceleratorProviderType getAcceleratorSpec releaseResources setAcceleratorCachePath)
execute_process(COMMAND nm -D --defined-only ${PLUGIN} OUTPUT_VARIABLE symbols
  RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports of ${PLUGIN}:\n  ${names}\nexpected:\n  ${expected}")
endif()
execute_process(COMMAND ldd ${PLUGIN} OUTPUT_VARIABLE libraries)
if(libraries MATCHES "libvulkan")
  message(FATAL_ERROR "${PLUGIN} links the Vulkan loader:\n${libraries}")
endif()
