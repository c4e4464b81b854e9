# The Gemm and MatMul layer tests compare an instance that uses the BLAS plug-in
# with one that does not: they load the built plug-in by its path.
foreach(target core_graph_layer_gemm_layer_test core_graph_layer_matmul_layer_test)
  if(TARGET nodra_blas AND TARGET ${target})
    target_compile_definitions(${target} PRIVATE
      NODRA_BLAS_PLUGIN_PATH="$<TARGET_FILE:nodra_blas>")
    add_dependencies(${target} nodra_blas)
  endif()
endforeach()
