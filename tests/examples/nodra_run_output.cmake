# The run command's output files against the C interface: the test runs the built
# nodra_run (built with the example program, NODRA_BUILD_EXAMPLES).
if(NODRA_BUILD_EXAMPLES)
  target_compile_definitions(examples_nodra_run_output_test PRIVATE
    NODRA_RUN="$<TARGET_FILE:nodra_run>")
  add_dependencies(examples_nodra_run_output_test nodra_run)
else()
  set_tests_properties(examples.nodra_run_output PROPERTIES DISABLED TRUE)
  target_compile_definitions(examples_nodra_run_output_test PRIVATE NODRA_RUN="")
endif()
