# The letterbox tests again with SSE2 switched off: the conversion then takes the
# portable area reduction on its own.
add_test(NAME api.letterbox.nosse2 COMMAND ${NODRA_TEST_COMMAND_api.letterbox})
set_tests_properties(api.letterbox.nosse2 PROPERTIES ENVIRONMENT "NODRA_DISABLE_SSE2=1")
