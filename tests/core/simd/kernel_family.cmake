# Switch combinations beyond the four levels: FMA alone, AVX alone and SSE2 alone
# switched off, and AVX2 with SSE2.
foreach(combo IN ITEMS
    "nofma:NODRA_DISABLE_FMA=1"
    "noavx:NODRA_DISABLE_AVX=1"
    "nosse2:NODRA_DISABLE_SSE2=1"
    "noavx2_nosse2:NODRA_DISABLE_AVX2=1,NODRA_DISABLE_SSE2=1")
  string(REPLACE ":" ";" parts "${combo}")
  list(GET parts 0 suffix)
  list(GET parts 1 env)
  string(REPLACE "," ";" env "${env}")
  add_test(NAME core.simd.kernel_family.${suffix} COMMAND ${NODRA_TEST_COMMAND_core.simd.kernel_family})
  set_tests_properties(core.simd.kernel_family.${suffix} PROPERTIES ENVIRONMENT "${env}")
endforeach()
