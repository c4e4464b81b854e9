# The BLAS plug-in test loads the built plug-in with dlopen, as the engine does:
# it gets the plug-in's path and libnodra.so's directory at compile time.
if(TARGET nodra_blas AND TARGET blas_plugin_test)
  target_compile_definitions(blas_plugin_test PRIVATE
    NODRA_BLAS_PLUGIN_PATH="$<TARGET_FILE:nodra_blas>"
    NODRA_ENGINE_LIBRARY_DIR="$<TARGET_FILE_DIR:nodra>")
  add_dependencies(blas_plugin_test nodra_blas nodra)
endif()
