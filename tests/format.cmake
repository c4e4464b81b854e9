# The formatting (.clang-format) of the C/C++ lines changed since .ci/format-base;
# skipped where clang-format or the base commit is missing.
add_test(NAME tools.check_format COMMAND ${PROJECT_SOURCE_DIR}/tools/check_format.sh)
set_tests_properties(tools.check_format PROPERTIES SKIP_RETURN_CODE 77)
