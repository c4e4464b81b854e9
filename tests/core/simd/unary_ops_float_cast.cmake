# The element operations of the unary and cast layer under UBSan's
# float-cast-overflow check, which -fsanitize=undefined leaves out: every
# float-to-integer conversion of the Cast, BitwiseNot and integer tables must stay
# defined for NaN, infinities and out-of-range values. The operations are
# header-only, so the test needs no library.
add_executable(core_simd_unary_ops_float_cast_test
  ${CMAKE_CURRENT_LIST_DIR}/unary_ops_test.cpp)
target_include_directories(core_simd_unary_ops_float_cast_test PRIVATE ${PROJECT_SOURCE_DIR}/library)
target_compile_options(core_simd_unary_ops_float_cast_test PRIVATE
  -fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all)
target_link_options(core_simd_unary_ops_float_cast_test PRIVATE
  -fsanitize=undefined,float-cast-overflow)
target_link_libraries(core_simd_unary_ops_float_cast_test PRIVATE GTest::gtest_main)
add_test(NAME core.simd.unary_ops_float_cast COMMAND core_simd_unary_ops_float_cast_test)
