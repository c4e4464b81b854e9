# The #include edges between the library's folders follow the layering table of
# cmake/NodraLayering.cmake; the second test feeds the check a tree with one upward
# include and passes only when the check refuses it.
add_test(NAME library.layering
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}/library
          -P ${PROJECT_SOURCE_DIR}/cmake/NodraLayering.cmake)
add_test(NAME library.layering_refuses_upward_include
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR}/data/layering
          -P ${PROJECT_SOURCE_DIR}/cmake/NodraLayering.cmake)
set_tests_properties(library.layering_refuses_upward_include PROPERTIES WILL_FAIL TRUE)
# The CUDA device API names no CUDA header: a tree whose device_api.h includes one
# is refused.
add_test(NAME library.layering_refuses_cuda_header_in_device_api
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR}/data/layering_cuda_device
          -P ${PROJECT_SOURCE_DIR}/cmake/NodraLayering.cmake)
set_tests_properties(library.layering_refuses_cuda_header_in_device_api PROPERTIES
  PASS_REGULAR_EXPRESSION "forbidden include: dnn/cuda/device/device_api.h -> cuda_runtime.h")
