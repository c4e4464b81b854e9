# Embeds the Vulkan plug-in's GLSL templates (library/dnn/vulkan/shaders) in the
# plug-in: every <name>.comp (a whole shader) and common/<name>.glsl (a fragment that
# operator code puts into a shader's gap) becomes one character array holding the
# file's bytes unchanged, named after its path (common/gemm_bindings.glsl ->
# shaders::common_gemm_bindings), plus a table of all of them for the tests. Run as
# a script at build time:
#   cmake -DROOT=<shader folder> -DHEADER=<out .h> -DSOURCE=<out .cpp> -P NodraEmbedShaders.cmake
# The outputs are rewritten only when their text changes.
if(NOT ROOT OR NOT HEADER OR NOT SOURCE)
  message(FATAL_ERROR "ROOT, HEADER and SOURCE must be set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.comp ${ROOT}/*.glsl)
if(NOT files)
  message(FATAL_ERROR "no shader files under ${ROOT}")
endif()
list(SORT files)
get_filename_component(header_name ${HEADER} NAME)
set(h "// Generated from library/dnn/vulkan/shaders by cmake/NodraEmbedShaders.cmake.\n")
string(APPEND h "#pragma once\n\n#include <cstddef>\n\nnamespace nodra::dnn::vulkan::shaders {\n\n")
set(c "// Generated from library/dnn/vulkan/shaders by cmake/NodraEmbedShaders.cmake.\n")
string(APPEND c "#include \"${header_name}\"\n\nnamespace nodra::dnn::vulkan::shaders {\n\n")
set(table "")
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} text)
  string(FIND "${text}" ")glsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${rel} holds )glsl\", which ends the embedding literal")
  endif()
  string(REGEX REPLACE "\\.(comp|glsl)$" "" name ${rel})
  string(REPLACE "/" "_" name ${name})
  string(APPEND h "extern const char ${name}[];\n")
  string(APPEND c "extern const char ${name}[] = R\"glsl(${text})glsl\";\n")
  string(APPEND table "    {\"${rel}\", ${name}},\n")
endforeach()
list(LENGTH files count)
string(APPEND h "\n// Every file, by its path under shaders/.\nstruct ShaderFile {\n"
  "    const char* path;\n    const char* text;\n};\n"
  "constexpr size_t kShaderFileCount = ${count};\n"
  "extern const ShaderFile kShaderFiles[kShaderFileCount];\n\n"
  "}  // namespace nodra::dnn::vulkan::shaders\n")
string(APPEND c "\nconst ShaderFile kShaderFiles[kShaderFileCount] = {\n${table}};\n\n"
  "}  // namespace nodra::dnn::vulkan::shaders\n")

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
write_if_changed(${HEADER} "${h}")
write_if_changed(${SOURCE} "${c}")
