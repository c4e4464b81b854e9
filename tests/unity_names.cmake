# The library compiles in batches of sources (NODRA_UNITY_BUILD), and which sources
# share a batch shifts whenever a file is added. This test compiles every source
# outside the instruction-set files as one translation unit (syntax only), so two
# files that define the same name in one namespace (a helper in an anonymous
# namespace, say) fail here at once, whatever the batches are today: write such a
# helper once in a shared header, or give each its own name.
set(nodra_unity_sources "")
foreach(src IN LISTS NODRA_SOURCES)
  if(NOT src MATCHES "_(sse2|avx2|avx512)\\.cpp$")
    string(APPEND nodra_unity_sources "#include \"${src}\"\n")
  endif()
endforeach()
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/library_as_one_unit.cpp
  CONTENT "${nodra_unity_sources}")
add_test(NAME library.unity_names
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -w -DFMT_SHARED
    -DNODRA_BUILDING_LIBRARY -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/library
    ${CMAKE_CURRENT_BINARY_DIR}/library_as_one_unit.cpp)

# The SSE2 and AVX2 files compile in batches of their own set (cmake/NodraIsa.cmake):
# each set's files as one unit, with that set's flags.
foreach(isa IN ITEMS sse2 avx2)
  file(GLOB_RECURSE nodra_isa_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/library/*_${isa}.cpp)
  list(SORT nodra_isa_sources)
  set(nodra_unity_sources "")
  foreach(src IN LISTS nodra_isa_sources)
    string(APPEND nodra_unity_sources "#include \"${src}\"\n")
  endforeach()
  string(TOUPPER ${isa} isa_upper)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/library_${isa}_as_one_unit.cpp
    CONTENT "${nodra_unity_sources}")
  add_test(NAME library.unity_names_${isa}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -w -DFMT_SHARED
      -DNODRA_BUILDING_LIBRARY ${NODRA_FLAGS_${isa_upper}} -I${PROJECT_SOURCE_DIR}/include
      -I${PROJECT_SOURCE_DIR}/library ${CMAKE_CURRENT_BINARY_DIR}/library_${isa}_as_one_unit.cpp)
endforeach()

# The Vulkan plug-in's sources compile in batches too (library/dnn/vulkan): all of
# them as one unit, with the plug-in's include directories (the generated function
# table among them).
get_property(nodra_vulkan_sources GLOBAL PROPERTY NODRA_VULKAN_SOURCES)
if(nodra_vulkan_sources)
  set(nodra_unity_sources "")
  foreach(src IN LISTS nodra_vulkan_sources)
    string(APPEND nodra_unity_sources "#include \"${src}\"\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/library_vulkan_as_one_unit.cpp
    CONTENT "${nodra_unity_sources}")
  set(vulkan_includes "$<TARGET_PROPERTY:nodra_vulkan_core,INCLUDE_DIRECTORIES>")
  add_test(NAME library.unity_names_vulkan
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -w
      "-I$<JOIN:${vulkan_includes},;-I>" ${CMAKE_CURRENT_BINARY_DIR}/library_vulkan_as_one_unit.cpp
    COMMAND_EXPAND_LISTS)
endif()
