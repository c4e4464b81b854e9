# The road of one prediction from a program compiled as C: once inside the test
# build (the test layers registered, the engine linked statically) and once against
# libnodra.so itself (the model without nodes only, since the test layers live in
# the test build).
add_executable(api_c_road ${CMAKE_CURRENT_LIST_DIR}/c_road.c
  ${CMAKE_CURRENT_LIST_DIR}/api_test_layers.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/c_road.c PROPERTIES LANGUAGE C)
target_compile_options(api_c_road PRIVATE $<$<COMPILE_LANGUAGE:C>:-std=c99 -pedantic>)
target_link_libraries(api_c_road PRIVATE nodra_test_support)
add_test(NAME api.c_road COMMAND api_c_road)

add_executable(api_c_road_shared ${CMAKE_CURRENT_LIST_DIR}/c_road.c)
target_compile_options(api_c_road_shared PRIVATE -std=c99 -pedantic)
target_compile_definitions(api_c_road_shared PRIVATE NODRA_ROAD_SHARED_ONLY
  NODRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
target_link_libraries(api_c_road_shared PRIVATE nodra)
add_test(NAME api.c_road_shared COMMAND api_c_road_shared)

# The test layers of the interface tests' models.
target_sources(api_network_api_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/api_test_layers.cpp)
